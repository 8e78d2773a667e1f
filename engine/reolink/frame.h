// The camera protocol's frames: a little-endian header of 20 or 24 bytes and a body in one of
// the two body encodings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace reolink {

inline constexpr uint32_t kMagic = 0x0ABCDEF0;
inline constexpr size_t kShortHeader = 20;
inline constexpr size_t kLongHeader = 24;
inline constexpr uint16_t kClassLegacy = 0x6614;
inline constexpr uint16_t kClassModern = 0x6414;

struct Header {
  uint32_t magic = 0;
  uint32_t command = 0;
  uint32_t body_length = 0;
  uint32_t channel_field = 0;
  uint16_t code = 0;
  uint16_t message_class = 0;
  uint32_t payload_offset = 0;  // 24-byte headers only

  uint8_t Channel() const { return static_cast<uint8_t>(channel_field); }
  // Classes 0x6414 and 0x0000 carry the 24-byte header.
  size_t size() const { return message_class == kClassModern || message_class == 0 ? kLongHeader : kShortHeader; }
};

// The header at the front of data (at least 20 bytes; the payload offset only when 24 are there).
Header ReadHeader(std::string_view data);

// The fixed-key scramble with offset c; the same operation encodes and decodes.
std::string Scramble(std::string_view body, uint8_t c);

// bytes as upper-case hexadecimal.
std::string UpperHex(std::string_view bytes);

// MD5 of text as upper-case hexadecimal, cut to its first 31 characters.
std::string Digest(std::string_view text);

// The session key: the first 16 characters of Digest(nonce "-" password).
std::string SessionKey(std::string_view nonce, std::string_view password);
std::string Encrypt(std::string_view key, std::string_view body);

// A reply frame with a 24-byte header (class 0x6414, payload offset 0) or, for the nonce
// document, a 20-byte header of class 0x6614 whose code field holds 0xDD12.
std::string ReplyFrame(const Header& request, uint16_t code, std::string_view body, bool legacy);

}  // namespace reolink
