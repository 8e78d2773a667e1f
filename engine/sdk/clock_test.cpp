#include "sdk/clock.h"

#include <gtest/gtest.h>

#include "sdk/system.h"

namespace sdk {
namespace {

int64_t now_seconds = 0;

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClock([] { return now_seconds * kNanosPerSecond + 250000000; });
  }
  void TearDown() override { SetClock(nullptr); }
};

Input Decoy(std::string identity) {
  Input in;
  in.persona = {{"identity", std::move(identity)}};
  return in;
}

TEST(Clock, CalendarTextsAndWindowsFileTimes) {
  struct Case {
    int64_t unix;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},          {1700000000, "2023-11-14T22:13:20Z"},
      {951782400, "2000-02-29T00:00:00Z"},  {1709251199, "2024-02-29T23:59:59Z"},
      {4102444800, "2100-01-01T00:00:00Z"}, {-1, "1969-12-31T23:59:59Z"},
      {-62135596800, "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(RFC3339(c.unix), c.text) << c.unix;
  EXPECT_EQ(WindowsFileTime(int64_t{1700000000} * kNanosPerSecond), 133444736000000000u);
  EXPECT_EQ(WindowsFileTime(0), 116444736000000000u);
}

TEST_F(ClockTest, BootStaysPutWhileUptimeGrowsAndEachDecoyHasItsOwn) {
  now_seconds = 1800000000;
  const Input a = Decoy("installation/router"), b = Decoy("installation/nas");
  const int64_t boot = BootUnixNanos(a);
  EXPECT_LE(boot, now_seconds * kNanosPerSecond);
  EXPECT_LT(UptimeNanos(a), int64_t{60} * 86400 * kNanosPerSecond);
  EXPECT_EQ(boot % kNanosPerSecond, 0);
  const int64_t up = UptimeNanos(a);

  now_seconds += 2;
  EXPECT_EQ(BootUnixNanos(a), boot);
  EXPECT_EQ(UptimeNanos(a), up + 2 * kNanosPerSecond);
  EXPECT_NE(BootUnixNanos(b), boot);
}

TEST_F(ClockTest, EveryDecoyRestartsWithinSixtyDays) {
  now_seconds = 1800000000;
  const Input a = Decoy("installation/camera");
  const int64_t boot = BootUnixNanos(a);
  for (int day = 1; day <= 61; ++day) {
    now_seconds += 86400;
    ASSERT_LE(BootUnixNanos(a), now_seconds * kNanosPerSecond);
    ASSERT_LT(UptimeNanos(a), int64_t{60} * 86400 * kNanosPerSecond);
  }
  EXPECT_GT(BootUnixNanos(a), boot);
}

TEST_F(ClockTest, ConnectionNumbersStartAtTheBootAndGrowWithTheUptime) {
  now_seconds = 1800000000;
  const Input a = Decoy("installation/redis"), b = Decoy("installation/mongodb");
  const int64_t up = UptimeNanos(a) / kNanosPerSecond;
  const int64_t first = ConnectionNumber(a);
  // One connection every 0.2 to 1 second since the boot.
  EXPECT_GE(first, 1 + up);
  EXPECT_LE(first, 1 + up * 5 + 1);
  now_seconds += 1;
  const int64_t next = ConnectionNumber(a);
  EXPECT_GE(next, first + 1);
  EXPECT_LE(next, first + 5);
  EXPECT_NE(ConnectionNumber(b), next);
  // A quarter of a second after the boot.
  now_seconds = BootUnixNanos(a) / kNanosPerSecond;
  EXPECT_GE(ConnectionNumber(a), 1);
  EXPECT_LE(ConnectionNumber(a), 2);
}

}  // namespace
}  // namespace sdk
