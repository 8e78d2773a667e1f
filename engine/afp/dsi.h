// Data Stream Interface framing of AFP over TCP: a 16-byte header, then the frame's data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace afp {

inline constexpr size_t kHeaderSize = 16;
inline constexpr uint32_t kMaxFrameData = 16384;

namespace dsi {
inline constexpr uint8_t kCloseSession = 1;
inline constexpr uint8_t kCommand = 2;
inline constexpr uint8_t kGetStatus = 3;
inline constexpr uint8_t kOpenSession = 4;
inline constexpr uint8_t kTickle = 5;
inline constexpr uint8_t kWrite = 6;
}  // namespace dsi

struct Header {
  uint8_t flags = 0;
  uint8_t command = 0;
  uint16_t request_id = 0;
  uint32_t error_or_offset = 0;
  uint32_t length = 0;
  uint32_t reserved = 0;
};

// The header at the front of data, which must hold at least 16 bytes.
Header ReadHeader(std::string_view data);

// A reply to the request: flags 1, its command and request id, the AFP result code.
std::string Reply(const Header& request, int32_t error, std::string_view data);

}  // namespace afp
