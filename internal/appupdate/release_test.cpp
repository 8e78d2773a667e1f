#include "appupdate/release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "appupdate/testing.h"
#include "base/digest.h"
#include "base/file.h"

namespace appupdate {
namespace {

namespace fs = std::filesystem;
using Entry = testing::Entry;

File Described(const std::string& data, bool executable = false) {
  return {.sha256 = base::Sha256Hex(data), .length = static_cast<int64_t>(data.size()), .executable = executable};
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Everything below dir, as paths relative to it.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

class ReleaseFilesTest : public ::testing::Test {
 protected:
  // Writes the archive and describes it with `listed` (the entries' own files unless given).
  Artifact Archive(const std::vector<Entry>& entries, std::map<std::string, File> listed = {}) {
    EXPECT_TRUE(testing::WriteZip(archive_, entries));
    if (listed.empty()) {
      for (const auto& e : entries) listed[e.name] = Described(e.data, e.executable);
    }
    auto bytes = base::ReadFileLimited(archive_, 1 << 24, "big");
    return {.path = "releases/x.zip",
            .sha256 = base::Sha256Hex(*bytes),
            .length = static_cast<int64_t>(bytes->size()),
            .files = listed};
  }
  std::string ExtractError(const Artifact& a) {
    auto r = Extract(archive_, dest_, a);
    return r ? "" : r.error().Message();
  }

  testpeer::TempDir dir_;
  std::string archive_ = dir_ / "bundle.zip";
  std::string dest_ = dir_ / "unpacked";
};

TEST_F(ReleaseFilesTest, HashFileReadsRegularFilesWithinTheLimit) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "f", "abc"));
  auto h = HashFile(dir_ / "f", 3);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->sha256, base::Sha256Hex("abc"));
  EXPECT_EQ(h->length, 3);
  auto over = HashFile(dir_ / "f", 2);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "file exceeds release limit");
  auto directory = HashFile(dir_.Path(), 10);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Message(), "expected regular release file");
}

TEST_F(ReleaseFilesTest, ExtractWritesEverySignedFileWithItsMode) {
  const std::vector<Entry> entries = {
      {.name = "vellastone-pot", .data = "#!/bin/sh\n", .executable = true},
      {.name = "lib/engines/a.wasm", .data = std::string(200000, 'w')},
      {.name = "lib/empty", .data = ""},
  };
  ASSERT_EQ(ExtractError(Archive(entries)), "");
  EXPECT_EQ(Tree(dest_),
            (std::vector<std::string>{"lib", "lib/empty", "lib/engines", "lib/engines/a.wasm", "vellastone-pot"}));
  EXPECT_EQ(Mode(dest_ + "/vellastone-pot"), 0700u);
  EXPECT_EQ(Mode(dest_ + "/lib/engines/a.wasm"), 0600u);
  EXPECT_EQ(Mode(dest_ + "/lib/engines"), 0700u);
  EXPECT_EQ(*base::ReadFileLimited(dest_ + "/lib/engines/a.wasm", 1 << 20, "big"), std::string(200000, 'w'));
  EXPECT_TRUE(VerifyFile(dest_, "vellastone-pot", base::Sha256Hex("#!/bin/sh\n"), 10, true));
}

TEST_F(ReleaseFilesTest, ExtractRefusesEntriesThatLeaveOrBendTheSignedList) {
  const Entry good{.name = "vellastone-pot", .data = "#!/bin/sh\n", .executable = true};
  const File good_file = Described(good.data, true);
  const std::string outside = dir_ / "x";
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::map<std::string, File> listed;  // the entries' own when empty
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a name that climbs out", {good, {.name = "../x", .data = "evil"}}, {}, "invalid release archive entry"},
      {"an absolute name", {good, {.name = outside, .data = "evil"}}, {}, "invalid release archive entry"},
      {"a symbolic link",
       {good, {.name = "lib", .data = dir_.Path(), .kind = Entry::Kind::kSymlink}},
       {},
       "invalid release archive entry"},
      {"a directory", {good, {.name = "lib/", .kind = Entry::Kind::kDir}}, {}, "invalid release archive entry"},
      {"a directory mode under a file's name",
       {good, {.name = "lib", .kind = Entry::Kind::kDir}},
       {},
       "invalid release archive entry"},
      {"an entry twice",
       {good, good},
       {{"vellastone-pot", good_file}, {"other", good_file}},
       "invalid release archive entry"},
      {"an entry not listed",
       {good, {.name = "extra", .data = "x"}},
       {{"vellastone-pot", good_file}, {"other", Described("x")}},
       "invalid release archive entry"},
      {"a declared size other than signed",
       {good, {.name = "data", .data = "12345"}},
       {{"vellastone-pot", good_file}, {"data", Described("1234")}},
       "invalid release archive entry"},
      {"a signed file missing",
       {good},
       {{"vellastone-pot", good_file}, {"data", Described("x")}},
       "release file list differs from signed manifest"},
      {"other content of the signed length",
       {good, {.name = "data", .data = "abcd"}},
       {{"vellastone-pot", good_file}, {"data", Described("abce")}},
       "extracted release hash mismatch"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dest_);
    EXPECT_EQ(ExtractError(Archive(c.entries, c.listed)), c.message) << c.name;
    EXPECT_FALSE(fs::exists(outside)) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "x")) << c.name;
    // Nothing lands beside the destination: only the archive and the destination itself.
    for (const auto& e : fs::directory_iterator(dir_.Path())) {
      const std::string n = e.path().filename().string();
      EXPECT_TRUE(n == "bundle.zip" || n == "unpacked") << c.name << ": " << n;
    }
  }
}

TEST_F(ReleaseFilesTest, ExtractChecksTheArchiveItself) {
  Artifact a = Archive({{.name = "a", .data = "abc"}});
  Artifact wrong = a;
  wrong.length += 1;
  EXPECT_EQ(ExtractError(wrong), "download hash or length does not match the signed release");
  wrong = a;
  wrong.sha256 = std::string(64, '0');
  EXPECT_EQ(ExtractError(wrong), "download hash or length does not match the signed release");

  // A damaged entry fails on the archive's own checks even when the signed hashes are its own.
  std::string noise;
  uint32_t x = 1;
  for (int i = 0; i < 4000; ++i) {
    x = x * 1103515245 + 12345;
    noise += static_cast<char>('a' + (x >> 16) % 26);
  }
  a = Archive({{.name = "a", .data = noise}});
  auto bytes = *base::ReadFileLimited(archive_, 1 << 20, "big");
  bytes[30 + 1 + 200] ^= 0x55;  // inside the compressed data: past the local header and the name
  ASSERT_TRUE(base::WriteFileAtomic(archive_, bytes));
  a.sha256 = base::Sha256Hex(bytes);
  const std::string damaged = ExtractError(a);
  EXPECT_TRUE(damaged.starts_with("zip: ")) << damaged;
}

TEST_F(ReleaseFilesTest, ExtractStaysInsideAnExistingDestination) {
  // A link planted in the destination cannot carry a write outside.
  ASSERT_TRUE(base::MkdirAll(dest_, 0700));
  ASSERT_TRUE(base::MkdirAll(dir_ / "elsewhere", 0700));
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), (dest_ + "/lib").c_str()), 0);
  const std::string message = ExtractError(Archive({{.name = "lib/a", .data = "x"}}));
  EXPECT_NE(message.find("path escapes the release directory"), std::string::npos) << message;
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

TEST_F(ReleaseFilesTest, VerifyFileTakesOnlyTheSignedFile) {
  ASSERT_TRUE(base::MkdirAll(dest_ + "/bin", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(dest_ + "/bin/tool", "tool", {.mode = 0700}));
  ASSERT_TRUE(base::WriteFileAtomic(dest_ + "/data", "data"));
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "outside", "tool", {.mode = 0700}));
  ASSERT_EQ(::symlink("bin/tool", (dest_ + "/link").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Path().c_str(), (dest_ + "/up").c_str()), 0);
  const std::string tool = base::Sha256Hex("tool");
  struct Case {
    std::string path, sha256;
    int64_t length;
    bool executable;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"bin/tool", tool, 4, true, ""},
      {"data", base::Sha256Hex("data"), 4, false, ""},
      {"data", base::Sha256Hex("data"), 4, true, "invalid release file: data"},
      {"link", tool, 4, true, "invalid release file: link"},
      {"bin/tool", base::Sha256Hex("tool!"), 5, true, "release file verification failed: bin/tool"},
      {"bin/tool", base::Sha256Hex("too"), 3, true, "release file verification failed: bin/tool"},
      {"../outside", tool, 4, true, "unsafe release path"},
  };
  for (const auto& c : cases) {
    auto r = VerifyFile(dest_, c.path, c.sha256, c.length, c.executable);
    EXPECT_EQ(r ? "" : r.error().Message(), c.message) << c.path;
  }
  auto escaped = VerifyFile(dest_, "up/outside", tool, 4, true);
  ASSERT_FALSE(escaped);
  EXPECT_NE(escaped.error().Message().find("path escapes the release directory"), std::string::npos);
}

}  // namespace
}  // namespace appupdate
