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
