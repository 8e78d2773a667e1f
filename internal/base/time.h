// Wall-clock instants in UTC at nanosecond precision, with the RFC 3339 forms the wire and the
// database use.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z: "not set".
  constexpr Time() = default;

  static constexpr Time FromUnix(int64_t sec, int64_t nsec = 0) {
    sec += nsec / 1'000'000'000;
    nsec %= 1'000'000'000;
    if (nsec < 0) {
      nsec += 1'000'000'000;
      --sec;
    }
    Time t;
    t.sec_ = sec;
    t.nsec_ = static_cast<int32_t>(nsec);
    return t;
  }
  static constexpr Time FromUnixMilli(int64_t ms) { return FromUnix(ms / 1000, (ms % 1000) * 1'000'000); }

  constexpr bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  constexpr int64_t Unix() const { return sec_; }
  constexpr int64_t UnixMilli() const { return sec_ * 1000 + nsec_ / 1'000'000; }
  constexpr int32_t Nanosecond() const { return nsec_; }

  constexpr Time Add(Duration d) const { return FromUnix(sec_, nsec_ + d.count()); }
  // Saturates at the longest duration either way, as the zero time against now does.
  constexpr Duration Sub(Time o) const {
    int64_t ns = 0;
    if (__builtin_mul_overflow(sec_ - o.sec_, int64_t{1'000'000'000}, &ns) ||
        __builtin_add_overflow(ns, int64_t{nsec_ - o.nsec_}, &ns)) {
      return sec_ < o.sec_ ? Duration::min() : Duration::max();
    }
    return Duration(ns);
  }
  constexpr bool Before(Time o) const { return *this < o; }
  constexpr bool After(Time o) const { return *this > o; }
  constexpr auto operator<=>(const Time&) const = default;

  // RFC 3339 in UTC with a fixed nine-digit fraction ("2026-01-02T03:04:05.000000000Z"), so that
  // stored texts sort in time order.
  std::string Format() const;
  // RFC 3339 in UTC with the fraction's trailing zeros dropped, and no fraction when it is zero.
  std::string FormatTrimmed() const;
  // Local date and time as "20060102-150405" for file names.
  std::string FormatLocalStamp() const;

  // RFC 3339: "YYYY-MM-DDTHH:MM:SS", an optional fraction of 1 to 9 digits, then "Z" or "+hh:mm"
  // / "-hh:mm". The whole text must match.
  static Result<Time> Parse(std::string_view text);

 private:
  // Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800;
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
};

// The current wall-clock time.
Time Now();

}  // namespace base
