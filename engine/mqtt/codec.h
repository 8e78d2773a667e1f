// The MQTT 3.1.1 wire form: fixed headers with their variable-length remaining length, the
// fields inside a packet, and the packets the broker sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mqtt {

enum PacketType : uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

inline constexpr size_t kMaxPacketBody = 16384;
inline constexpr size_t kMaxText = 1024;

struct Packet {
  uint8_t type = 0;
  uint8_t flags = 0;
  std::string_view body;
  // Bytes of the whole packet, fixed header included.
  size_t size = 0;
};

// The first packet of buf. `error` is set for a remaining length that is not canonical, longer
// than four bytes or above 16 KiB; `incomplete` while buf holds only part of a packet.
struct Framing {
  std::optional<Packet> packet;
  bool incomplete = false;
  std::string_view error;
};
Framing NextPacket(std::string_view buf);

// Reads the fields of a packet body in order; every read fails once the body runs short.
class Reader {
 public:
  explicit Reader(std::string_view body) : rest_(body) {}
  std::optional<uint8_t> Byte();
  std::optional<uint16_t> Uint16();
  // A text field: 2-byte length, at most 1024 bytes of UTF-8 without NUL.
  std::optional<std::string_view> Text();
  // A 2-byte-length byte string.
  std::optional<std::string_view> Binary();
  std::string_view Rest() { return std::exchange(rest_, {}); }
  bool Empty() const { return rest_.empty(); }
  size_t Remaining() const { return rest_.size(); }

 private:
  std::string_view Take(size_t n);
  std::string_view rest_;
};

// A packet with its first byte, encoded remaining length and body.
std::string EncodePacket(uint8_t first, std::string_view body);
// The two bytes of a packet identifier.
std::string Uint16Bytes(uint16_t v);

}  // namespace mqtt
