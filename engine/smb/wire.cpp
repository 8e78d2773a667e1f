#include "smb/wire.h"

#include "sdk/encoding.h"

namespace smb {

bool FromUTF16(std::string_view in, std::string& out) {
  if (in.size() % 2 != 0) return false;
  std::string text;
  for (size_t i = 0; i < in.size(); i += 2) {
    uint32_t cp = U16(in, i);
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 4 > in.size()) return false;
      const uint32_t lo = U16(in, i + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    }
    sdk::AppendRune(text, cp);
  }
  out = std::move(text);
  return true;
}

std::string ToUTF16(std::string_view utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    size_t len;
    int cp = sdk::DecodeRune(utf8, i, len);
    if (cp < 0) cp = 0xFFFD;
    i += len;
    if (cp >= 0x10000) {
      const uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
      Put16(out, static_cast<uint16_t>(0xD800 + (v >> 10)));
      Put16(out, static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      Put16(out, static_cast<uint16_t>(cp));
    }
  }
  return out;
}

size_t Runes(std::string_view utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string NetBIOSFrame(uint8_t type, std::string_view payload) {
  std::string out;
  out += static_cast<char>(type);
  out += static_cast<char>(payload.size() >> 16);
  out += static_cast<char>(payload.size() >> 8);
  out += static_cast<char>(payload.size());
  out.append(payload);
  return out;
}

}  // namespace smb
