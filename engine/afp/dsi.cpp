#include "afp/dsi.h"

namespace afp {
namespace {

uint32_t Get32(std::string_view d, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(d[at])) << 24 | static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(d[at + 2])) << 8 | static_cast<uint8_t>(d[at + 3]);
}

void Put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
}

}  // namespace

Header ReadHeader(std::string_view d) {
  Header h;
  h.flags = static_cast<uint8_t>(d[0]);
  h.command = static_cast<uint8_t>(d[1]);
  h.request_id = static_cast<uint16_t>(static_cast<uint8_t>(d[2]) << 8 | static_cast<uint8_t>(d[3]));
  h.error_or_offset = Get32(d, 4);
  h.length = Get32(d, 8);
  h.reserved = Get32(d, 12);
  return h;
}

std::string Reply(const Header& request, int32_t error, std::string_view data) {
  std::string out = {1, static_cast<char>(request.command), static_cast<char>(request.request_id >> 8),
                     static_cast<char>(request.request_id)};
  Put32(out, static_cast<uint32_t>(error));
  Put32(out, static_cast<uint32_t>(data.size()));
  Put32(out, 0);
  out += data;
  return out;
}

}  // namespace afp
