#include "appupdate/files.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace appupdate {
namespace {

struct Result {
  std::string status;
  std::string message;
  int64_t build = 0;
  template <class V>
  void Fields(V& v) {
    v("status", status);
    v("message", message);
    v("build", build);
  }
};

class UpdateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vs-upd-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(UpdateFilesTest, AtomicWritesIndentedPrivateJSON) {
  const std::string path = dir_ + "/app-updates/result.json";
  ASSERT_TRUE(Atomic(path, Result{"updated", "Updated to 0.1.46.", 48}));
  EXPECT_EQ(*base::ReadFileLimited(path, 1000, "x"),
            "{\n  \"status\": \"updated\",\n  \"message\": \"Updated to 0.1.46.\",\n  \"build\": 48\n}");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/app-updates").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(UpdateFilesTest, ReadJSONIsBoundedAndLenient) {
  const std::string path = dir_ + "/state.json";
  ASSERT_TRUE(AtomicBytes(path, R"({"status":"rolled-back","future":true,"build":3})"));
  Result r;
  ASSERT_TRUE(ReadJSON(path, r));
  EXPECT_EQ(r.status, "rolled-back");
  EXPECT_EQ(r.build, 3);

  // 524,288 bytes are read; one more is refused.
  const std::string padded = R"({"status":")" + std::string(524288 - 13, 'x') + R"("})";
  ASSERT_EQ(padded.size(), 524288u);
  ASSERT_TRUE(AtomicBytes(path, padded));
  EXPECT_TRUE(ReadJSON(path, r));
  ASSERT_TRUE(AtomicBytes(path, padded + " "));
  auto over = ReadJSON(path, r);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "update record exceeds limit");

  auto missing = ReadJSON(dir_ + "/none.json", r);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().NotFound());
}

TEST_F(UpdateFilesTest, LockExcludesInThisAndOtherProcesses) {
  const std::string path = dir_ + "/install.lock";
  auto first = Lock(path);
  ASSERT_TRUE(first);
  auto again = Lock(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "another update is already running");
  const pid_t pid = fork();
  if (pid == 0) _exit(Lock(path) ? 0 : 9);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 9);
  first->Release();
  EXPECT_TRUE(Lock(path));
}

}  // namespace
}  // namespace appupdate
