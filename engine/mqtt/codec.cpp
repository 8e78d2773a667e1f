#include "mqtt/codec.h"

#include <utility>

#include "sdk/encoding.h"

namespace mqtt {

Framing NextPacket(std::string_view buf) {
  Framing f;
  if (buf.size() < 2) {
    f.incomplete = true;
    return f;
  }
  size_t length = 0;
  size_t pos = 1;
  for (int i = 0;; ++i) {
    if (i == 4) {
      f.error = "Invalid remaining length";
      return f;
    }
    if (pos >= buf.size()) {
      f.incomplete = true;
      return f;
    }
    const auto b = static_cast<uint8_t>(buf[pos++]);
    length |= static_cast<size_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      if (b == 0 && i > 0) {
        f.error = "Non-canonical remaining length";
        return f;
      }
      break;
    }
  }
  if (length > kMaxPacketBody) {
    f.error = "MQTT packet exceeds 16 KiB";
    return f;
  }
  if (buf.size() - pos < length) {
    f.incomplete = true;
    return f;
  }
  const auto first = static_cast<uint8_t>(buf[0]);
  f.packet = Packet{static_cast<uint8_t>(first >> 4), static_cast<uint8_t>(first & 0x0F), buf.substr(pos, length),
                    pos + length};
  return f;
}

std::string_view Reader::Take(size_t n) {
  const std::string_view out = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return out;
}

std::optional<uint8_t> Reader::Byte() {
  if (rest_.empty()) return std::nullopt;
  return static_cast<uint8_t>(Take(1)[0]);
}

std::optional<uint16_t> Reader::Uint16() {
  if (rest_.size() < 2) return std::nullopt;
  const std::string_view b = Take(2);
  return static_cast<uint16_t>(static_cast<uint8_t>(b[0]) << 8 | static_cast<uint8_t>(b[1]));
}

std::optional<std::string_view> Reader::Binary() {
  const auto n = Uint16();
  if (!n || rest_.size() < *n) return std::nullopt;
  return Take(*n);
}

std::optional<std::string_view> Reader::Text() {
  const auto s = Binary();
  if (!s || s->size() > kMaxText || !sdk::ValidUTF8(*s) || s->find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return s;
}

std::string EncodePacket(uint8_t first, std::string_view body) {
  std::string out(1, static_cast<char>(first));
  size_t n = body.size();
  do {
    uint8_t b = n & 0x7F;
    n >>= 7;
    if (n > 0) b |= 0x80;
    out += static_cast<char>(b);
  } while (n > 0);
  out += body;
  return out;
}

std::string Uint16Bytes(uint16_t v) {
  return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

}  // namespace mqtt
