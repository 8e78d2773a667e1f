// Little-endian fields, UTF-16LE texts and NetBIOS session frames: the byte-level forms every
// SMB unit is built from. Readers take the offset the caller has bounds-checked with Has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace smb {

inline bool Has(std::string_view b, size_t off, size_t n) { return off <= b.size() && n <= b.size() - off; }

inline uint8_t U8(std::string_view b, size_t off) { return static_cast<uint8_t>(b[off]); }
inline uint16_t U16(std::string_view b, size_t off) { return static_cast<uint16_t>(U8(b, off) | U8(b, off + 1) << 8); }
inline uint32_t U32(std::string_view b, size_t off) {
  return U16(b, off) | static_cast<uint32_t>(U16(b, off + 2)) << 16;
}
inline uint64_t U64(std::string_view b, size_t off) {
  return U32(b, off) | static_cast<uint64_t>(U32(b, off + 4)) << 32;
}

inline void Put8(std::string& out, uint8_t v) { out += static_cast<char>(v); }
inline void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v);
  out += static_cast<char>(v >> 8);
}
inline void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v));
  Put16(out, static_cast<uint16_t>(v >> 16));
}
inline void Put64(std::string& out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v));
  Put32(out, static_cast<uint32_t>(v >> 32));
}
inline void Set16(std::string& out, size_t off, uint16_t v) {
  out[off] = static_cast<char>(v);
  out[off + 1] = static_cast<char>(v >> 8);
}
inline void Set32(std::string& out, size_t off, uint32_t v) {
  Set16(out, off, static_cast<uint16_t>(v));
  Set16(out, off + 2, static_cast<uint16_t>(v >> 16));
}
inline void Pad(std::string& out, size_t align) {
  while (out.size() % align != 0) out += '\0';
}

// UTF-16LE to UTF-8; false for an odd length or an unpaired surrogate.
bool FromUTF16(std::string_view in, std::string& out);
// UTF-8 to UTF-16LE; invalid bytes become U+FFFD.
std::string ToUTF16(std::string_view utf8);

// Code points of a valid UTF-8 text.
size_t Runes(std::string_view utf8);

// A NetBIOS session frame: type byte and 24-bit big-endian length.
std::string NetBIOSFrame(uint8_t type, std::string_view payload);

}  // namespace smb
