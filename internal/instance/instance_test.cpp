#include "instance/instance.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>


namespace instance {
namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vs-lock-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/service-owner.lock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, path_;
};

TEST_F(InstanceLockTest, SecondHolderIsRefusedUntilRelease) {
  auto first = Lock(path_);
  ASSERT_TRUE(first) << first.error().Message();
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = Lock(path_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "another Vellastone instance owns this profile");
  EXPECT_EQ(second.error().Sys(), EWOULDBLOCK);

  first->Release();
  first->Release();  // a second release does nothing
  EXPECT_TRUE(Lock(path_));
  EXPECT_TRUE(std::filesystem::exists(path_));
}

TEST_F(InstanceLockTest, AnotherProcessIsRefused) {
  auto held = Lock(path_);
  ASSERT_TRUE(held);
  const pid_t pid = fork();
  if (pid == 0) _exit(Lock(path_) ? 0 : 7);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST_F(InstanceLockTest, UnsafeFilesAreRefused) {
  const std::string kPrivate = "instance lock must be a private regular file owned by this account";
  // Readable by the group.
  ASSERT_TRUE(base::WriteFileAtomic(path_, "", {.mode = 0640}));
  auto readable = Lock(path_);
  ASSERT_FALSE(readable);
  EXPECT_EQ(readable.error().Message(), kPrivate);
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  // A second hard link.
  ASSERT_EQ(link(path_.c_str(), (dir_ + "/other").c_str()), 0);
  auto linked = Lock(path_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), kPrivate);
  ASSERT_EQ(unlink((dir_ + "/other").c_str()), 0);
  EXPECT_TRUE(Lock(path_));
  // A symbolic link in its place.
  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/target").c_str(), path_.c_str()), 0);
  auto symlinked = Lock(path_);
  ASSERT_FALSE(symlinked);
  EXPECT_EQ(symlinked.error().Message(), "too many levels of symbolic links");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/target"));
  // A directory.
  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  EXPECT_FALSE(Lock(path_));
}

// Ownership is judged against the real user: a file of another account is refused even when the
// process may open it.
TEST_F(InstanceLockTest, FileOfAnotherAccountIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to make a file of another account";
  const struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_TRUE(base::WriteFileAtomic(path_, ""));
  ASSERT_EQ(chown(path_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  auto r = Lock(path_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "instance lock must be a private regular file owned by this account");
}

}  // namespace
}  // namespace instance
