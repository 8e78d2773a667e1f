#include "workersandbox/usage.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace workersandbox {
namespace {

TEST(Usage, ReadsResidentMemoryAndThreads) {
  auto u = ParseUsage("Name:\tworker\nVmRSS:\t  262144 kB\nThreads:\t3\n");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->residentBytes, 268435456u);
  EXPECT_EQ(u->threads, 3);
  // A field that does not parse counts as 0; a line of one field is skipped.
  u = ParseUsage("VmRSS: lots kB\nThreads:\nThreads: 2\n");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->residentBytes, 0u);
  EXPECT_EQ(u->threads, 2);
  EXPECT_EQ(ParseUsage("VmRSS: 10 kB\n").error().Message(), "worker has exited");
  // What it holds of its own: its anonymous pages and its page tables, not its file pages.
  u = ParseUsage("VmRSS:\t8304 kB\nVmPTE:\t68 kB\nRssAnon:\t1268 kB\nRssFile:\t7012 kB\nThreads:\t1\n");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->anonymousBytes, 1268u * 1024);
  EXPECT_EQ(u->pageTableBytes, 68u * 1024);
}

// Only the pages a process holds alone count: a copy shares the rest with its origin.
TEST(Usage, PrivateBytesAreTheUnsharedPages) {
  EXPECT_EQ(ParsePrivateBytes("55d0-7ffd ---p 00000000 00:00 0 [rollup]\nRss:  9000 kB\nPss:  4600 kB\n"
                              "Shared_Clean:  8000 kB\nPrivate_Clean:  200 kB\nPrivate_Dirty:  800 kB\n"),
            1000u * 1024);
  EXPECT_EQ(ParsePrivateBytes(""), 0u);
  auto self = PrivateBytes(getpid());
  ASSERT_TRUE(self) << self.error().Message();
  EXPECT_GT(*self, 0u);
  EXPECT_FALSE(PrivateBytes(0x7ffffff0));
}

TEST(Usage, OfARunningAndAMissingProcess) {
  auto self = Usage(getpid());
  ASSERT_TRUE(self) << self.error().Message();
  EXPECT_GT(self->residentBytes, 0u);
  EXPECT_GE(self->threads, 1);
  EXPECT_FALSE(Usage(0x7ffffff0));
}

}  // namespace
}  // namespace workersandbox
