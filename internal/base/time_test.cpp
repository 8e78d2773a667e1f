#include "base/time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace base {
namespace {

TEST(Time, FormatAndParseRoundTripAtNanoseconds) {
  const Time cases[] = {
      Time(),
      Time::FromUnix(0),
      Time::FromUnix(1700000000, 1),
      Time::FromUnix(1700000000, 999999999),
      Time::FromUnix(-1, 500),
      Time::FromUnix(253402300799, 123456789),  // 9999-12-31T23:59:59
      Time::FromUnix(951782400, 42),            // 2000-02-29, a leap day
  };
  for (const Time& t : cases) {
    SCOPED_TRACE(t.Format());
    auto fixed = Time::Parse(t.Format());
    ASSERT_TRUE(fixed) << fixed.error().Message();
    EXPECT_EQ(*fixed, t);
    auto trimmed = Time::Parse(t.FormatTrimmed());
    ASSERT_TRUE(trimmed) << trimmed.error().Message();
    EXPECT_EQ(*trimmed, t);
  }
}

TEST(Time, KnownTexts) {
  EXPECT_EQ(Time().Format(), "0001-01-01T00:00:00.000000000Z");
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time::FromUnix(1700000000).Format(), "2023-11-14T22:13:20.000000000Z");
  EXPECT_EQ(Time::FromUnix(1700000000).FormatTrimmed(), "2023-11-14T22:13:20Z");
  EXPECT_EQ(Time::FromUnix(1700000000, 120000000).FormatTrimmed(), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(Time::FromUnixMilli(-1).Format(), "1969-12-31T23:59:59.999000000Z");
  EXPECT_EQ(Time::FromUnix(1700000000, 5).UnixMilli(), 1700000000000);
}

TEST(Time, ParsesOffsetsIntoUTC) {
  auto t = Time::Parse("2023-11-15T00:13:20.5+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Format(), "2023-11-14T22:13:20.500000000Z");
  auto w = Time::Parse("2023-11-14T21:13:20-01:00");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Unix(), 1700000000);
}

TEST(Time, RefusesMalformedTexts) {
  const char* bad[] = {
      "",
      "2023-11-14",
      "2023-11-14 22:13:20Z",
      "2023-11-14T22:13:20",
      "2023-11-14T22:13:20.Z",
      "2023-11-14T22:13:20.1234567891Z",  // ten fraction digits
      "2023-02-29T00:00:00Z",             // not a leap year
      "2023-13-01T00:00:00Z",
      "2023-11-14T24:00:00Z",
      "2023-11-14T22:13:60Z",
      "2023-11-14T22:13:20Z\n",
      "2023-11-14T22:13:20+0200",
  };
  for (const char* s : bad) {
    EXPECT_FALSE(Time::Parse(s)) << s;
  }
}

// Stored times are compared as text; the fixed fraction makes text order time order, also for
// instants within the same second.
TEST(Time, TextOrderIsTimeOrder) {
  std::mt19937_64 rng(7);
  std::vector<Time> times;
  for (int i = 0; i < 500; ++i) {
    int64_t nsec = static_cast<int64_t>(rng() % 1000000000);
    if (i % 2 == 0) nsec -= nsec % 1000000;  // whole milliseconds: trailing zeros
    times.push_back(Time::FromUnix(1700000000 + static_cast<int64_t>(rng() % 3), nsec));
  }
  times.push_back(Time::FromUnix(1700000000));
  times.push_back(Time::FromUnix(1700000000, 500000000));
  std::vector<Time> by_text = times;
  std::sort(by_text.begin(), by_text.end(), [](const Time& a, const Time& b) { return a.Format() < b.Format(); });
  std::vector<Time> by_time = times;
  std::sort(by_time.begin(), by_time.end());
  EXPECT_EQ(by_text, by_time);
}

TEST(Time, NowIsCurrent) {
  const Time a = Now();
  EXPECT_GT(a.Unix(), 1700000000);
  EXPECT_FALSE(a.IsZero());
  EXPECT_GE(Now().Sub(a).count(), 0);
}

TEST(Time, SubSaturatesWhereTheDifferenceDoesNotFit) {
  // The zero time is nearly two thousand years from now: more nanoseconds than a duration holds.
  EXPECT_EQ(Time().Sub(Now()), Duration::min());
  EXPECT_EQ(Now().Sub(Time()), Duration::max());
  EXPECT_GT(Now().Sub(Time()), std::chrono::hours(24 * 365 * 200));
  EXPECT_EQ(Time::FromUnix(10, 5).Sub(Time::FromUnix(8, 7)).count(), 1'999'999'998);
  EXPECT_EQ(Time::FromUnix(8, 7).Sub(Time::FromUnix(10, 5)).count(), -1'999'999'998);
}

}  // namespace
}  // namespace base
