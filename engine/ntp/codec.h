// The NTP wire forms the decoy reads and writes: the 48-byte header of modes 3 and 4 (RFC 5905),
// and the headers of control (mode 6) and private (mode 7) requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ntp {

inline constexpr size_t kHeaderSize = 48;

inline int Version(uint8_t first) { return (first >> 3) & 0x07; }
inline int Mode(uint8_t first) { return first & 0x07; }

// The server reply to a 48-byte client request: unsynchronized, stratum 16, the client's poll
// exponent clamped to 4..17, the client's transmit time as origin, now as receive and transmit
// time.
std::string ServerReply(std::string_view request, int64_t now_unix_nanos);
// The poll exponent a client request carries (a signed byte).
int PollExponent(std::string_view request);
// Unix nanoseconds as an NTP timestamp: seconds since 1900 and a 32-bit fraction.
uint64_t NTPTimestamp(int64_t unix_nanos);

struct ControlRequest {
  int opcode = 0;
  int sequence = 0;
  int association = 0;
  int count = 0;
};
// A mode 6 request, or the reason it is refused.
std::optional<ControlRequest> ParseControl(std::string_view d, std::string_view& reason);

struct PrivateRequest {
  int implementation = 0;
  int code = 0;
  int items = 0;
  int item_size = 0;
};
// A mode 7 request, or the reason it is refused.
std::optional<PrivateRequest> ParsePrivate(std::string_view d, std::string_view& reason);

}  // namespace ntp
