#include "applifecycle/applifecycle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"

namespace applifecycle {
namespace {

using namespace std::chrono_literals;

TEST(UpdateBlocksStart, Markers) {
  char tmpl[] = "/tmp/vs-life-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const base::Time now = base::Time::FromUnix(1700000000);
  EXPECT_FALSE(UpdateBlocksStart(dir, now));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/native-update.pending", ""));
  EXPECT_TRUE(UpdateBlocksStart(dir, now)) << "no resume marker";

  struct Case {
    std::string text;
    mode_t mode;
    bool blocks;
  } cases[] = {
      {now.Add(-30s).FormatTrimmed(), 0600, false},
      {now.Add(-30s).Format(), 0600, false},
      {now.Add(-180s).FormatTrimmed(), 0600, true},
      {now.Add(10s).FormatTrimmed(), 0600, true},
      {now.Add(-30s).FormatTrimmed() + "\n", 0600, true},
      {now.Add(-30s).FormatTrimmed(), 0644, true},
      {"yesterday", 0600, true},
      {std::string(65, ' '), 0600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/native-update.resume", c.text, {.mode = c.mode}));
    EXPECT_EQ(UpdateBlocksStart(dir, now), c.blocks);
  }
  std::filesystem::remove(dir + "/native-update.resume");
  ASSERT_EQ(symlink("/etc/hostname", (dir + "/native-update.resume").c_str()), 0);
  EXPECT_TRUE(UpdateBlocksStart(dir, now)) << "a link is not a regular file";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace applifecycle
