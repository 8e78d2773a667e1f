#include "base/file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace base {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vs-file-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::vector<std::string> Entries(const std::string& d) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(d)) out.push_back(e.path().filename());
    return out;
  }
  std::string dir_;
};

TEST_F(FileTest, AtomicWriteIsPrivateAndReplaces) {
  const std::string path = JoinPath(dir_, "sub/deeper/state.json");
  ASSERT_TRUE(WriteFileAtomic(path, "one"));
  ASSERT_TRUE(WriteFileAtomic(path, "two"));
  auto st = Stat(path);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_mode & 0777, 0600u);
  EXPECT_EQ(Stat(JoinPath(dir_, "sub"))->st_mode & 0777, 0700u);
  EXPECT_EQ(*ReadFileLimited(path, 100, "too big"), "two");
  EXPECT_EQ(Entries(DirName(path)), std::vector<std::string>{"state.json"});
}

TEST_F(FileTest, FailedAtomicWriteLeavesNoTemporaryFile) {
  const std::string target = JoinPath(dir_, "taken");
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(JoinPath(target, "child").c_str(), 0700), 0);
  auto r = WriteFileAtomic(target, "data");  // a non-empty directory cannot be replaced
  ASSERT_FALSE(r);
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"taken"});
}

TEST_F(FileTest, BoundedReads) {
  const std::string path = JoinPath(dir_, "f");
  ASSERT_TRUE(WriteFileAtomic(path, std::string(10, 'x')));
  EXPECT_TRUE(ReadFileLimited(path, 10, "too big"));
  auto over = ReadFileLimited(path, 9, "record exceeds limit");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "record exceeds limit");
  auto missing = ReadFileLimited(JoinPath(dir_, "none"), 9, "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().NotFound());
}

TEST(Paths, CleanAndAbs) {
  EXPECT_EQ(CleanPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(CleanPath("/.."), "/");
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_TRUE(AbsPath("x/y").ends_with("/x/y"));
  EXPECT_EQ(AbsPath("/p/q/.."), "/p");
}

TEST(Paths, JoinDirBase) {
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("a", "/b"), "a/b");
  EXPECT_EQ(DirName("/a/b"), "/a");
  EXPECT_EQ(DirName("b"), ".");
  EXPECT_EQ(DirName("/b"), "/");
  EXPECT_EQ(BaseName("/a/b/"), "b");
}

}  // namespace
}  // namespace base
