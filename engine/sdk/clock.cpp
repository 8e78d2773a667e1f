#include "sdk/clock.h"

#include "sdk/identity.h"
#include "sdk/system.h"
#include "sdk/text.h"

namespace sdk {
namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kMinCycle = 20 * kDay;
constexpr int64_t kCycleSpread = 40 * kDay;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kWindowsEpochOffset = 11644473600;

uint64_t HexValue(const std::string& hex) {
  uint64_t v = 0;
  for (char c : hex) v = v << 4 | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  return v;
}

int64_t FloorMod(int64_t a, int64_t m) {
  const int64_t r = a % m;
  return r < 0 ? r + m : r;
}

int64_t FloorDiv(int64_t a, int64_t m) { return (a - FloorMod(a, m)) / m; }

}  // namespace

int64_t BootUnixNanos(const Input& in) {
  const std::string h = Identity(in, "boot");
  const int64_t cycle = kMinCycle + static_cast<int64_t>(HexValue(h.substr(0, 15)) % kCycleSpread);
  const int64_t phase = static_cast<int64_t>(HexValue(h.substr(16, 15)) % cycle);
  const int64_t now = FloorDiv(NowUnixNanos(), kNanosPerSecond);
  // The boot moments are the seconds where (t + phase) is a multiple of the cycle; the last of
  // them at or before now is this boot.
  return (now - FloorMod(now + phase, cycle)) * kNanosPerSecond;
}

int64_t UptimeNanos(const Input& in) {
  const int64_t up = NowUnixNanos() - BootUnixNanos(in);
  return up < 0 ? 0 : up;
}

int64_t ConnectionNumber(const Input& in) {
  const int64_t pace_ms = 200 + static_cast<int64_t>(IdentityNumber(in, "connections") % 800);
  return 1 + UptimeNanos(in) / (pace_ms * 1000000);
}

UTCTime ToUTC(int64_t unix_seconds) {
  // The civil-from-days algorithm of the proleptic Gregorian calendar, eras of 400 years.
  const int64_t days = FloorDiv(unix_seconds, kDay), secs = FloorMod(unix_seconds, kDay);
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  UTCTime t;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = yoe + era * 400 + (t.month <= 2 ? 1 : 0);
  t.hour = static_cast<int>(secs / 3600);
  t.minute = static_cast<int>(secs / 60 % 60);
  t.second = static_cast<int>(secs % 60);
  return t;
}

std::string RFC3339(int64_t unix_seconds) {
  const UTCTime t = ToUTC(unix_seconds);
  return Cat({ZeroPadded(t.year, 4), "-", ZeroPadded(t.month, 2), "-", ZeroPadded(t.day, 2), "T", ZeroPadded(t.hour, 2), ":",
              ZeroPadded(t.minute, 2), ":", ZeroPadded(t.second, 2), "Z"});
}

uint64_t WindowsFileTime(int64_t unix_nanos) {
  return static_cast<uint64_t>(unix_nanos / 100 + kWindowsEpochOffset * (kNanosPerSecond / 100));
}

}  // namespace sdk
