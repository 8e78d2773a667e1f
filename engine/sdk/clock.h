// What a decoy tells of its own clock. The present is the host's clock (NowUnixNanos of system.h,
// which tests set with SetClock); the boot time is the decoy's own: derived from the persona's identity value, the same
// in every session, so that an uptime read twice grows between the reads, and always before now.
// Each decoy restarts now and then, on a cycle of 20 to 60 days of its own, so that no uptime
// grows without bound (SNMP time ticks stay far below their 32-bit wrap).
#pragma once

#include <cstdint>
#include <string>

#include "sdk/abi.h"

namespace sdk {

inline constexpr int64_t kNanosPerSecond = 1000000000;

// The decoy's last boot in Unix nanoseconds (a whole second), at or before now.
int64_t BootUnixNanos(const Input& in);

// Time since the decoy's boot, in nanoseconds; never negative.
int64_t UptimeNanos(const Input& in);

// The number the decoy gives the connection of a session that asks now: the count of its
// connections since its boot, which grows with the uptime at a pace of the decoy's own (one
// connection every 0.2 to 1 second, a server with clients that come and go), so that a session
// that comes later is given a higher number. At least 1.
int64_t ConnectionNumber(const Input& in);

// A Unix time in seconds as UTC calendar fields.
struct UTCTime {
  int64_t year = 1970;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
UTCTime ToUTC(int64_t unix_seconds);

// "2006-01-02T15:04:05Z".
std::string RFC3339(int64_t unix_seconds);

// A Unix time in nanoseconds as a Windows file time: 100-nanosecond units since 1601-01-01.
uint64_t WindowsFileTime(int64_t unix_nanos);

}  // namespace sdk
