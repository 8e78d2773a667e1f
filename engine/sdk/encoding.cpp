#include "sdk/encoding.h"

#include <array>
#include <cstring>

namespace sdk {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each Base64 digit, -1 for every other byte.
constexpr std::array<int8_t, 256> kBase64Value = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64[i])] = static_cast<int8_t>(i);
  return t;
}();

// The two digits of each 12-bit value, in memory order: a group of three bytes is two lookups.
constexpr std::array<std::array<char, 2>, 4096> kBase64Pairs = [] {
  std::array<std::array<char, 2>, 4096> t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = {kBase64[i >> 6], kBase64[i & 63]};
  return t;
}();

}  // namespace

std::string EncodeTLV(uint8_t tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  const size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    int octets = 0;
    for (size_t v = n; v > 0; v >>= 8) ++octets;
    out += static_cast<char>(0x80 | octets);
    for (int i = octets - 1; i >= 0; --i) out += static_cast<char>(n >> (8 * i));
  }
  out.append(content);
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Base64Encode(std::string_view bytes) {
  // Written in place into a text of its final size.
  std::string out(Base64Length(bytes.size()), '=');
  Base64EncodeTo(bytes, out.data());
  return out;
}

void Base64EncodeTo(std::string_view bytes, char* o) {
  const unsigned char* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = in + bytes.size() / 3 * 3;
  for (; in != end; in += 3, o += 4) {
    const uint32_t n = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    std::memcpy(o, kBase64Pairs[n >> 12].data(), 2);
    std::memcpy(o + 2, kBase64Pairs[n & 0xfff].data(), 2);
  }
  if (const size_t rest = bytes.size() % 3; rest > 0) {
    const uint32_t n = uint32_t{in[0]} << 16 | (rest == 2 ? uint32_t{in[1]} << 8 : 0);
    o[0] = kBase64[n >> 18];
    o[1] = kBase64[(n >> 12) & 63];
    o[2] = rest == 2 ? kBase64[(n >> 6) & 63] : '=';
    o[3] = '=';
  }
}

bool Base64Decode(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  const size_t pad = text.empty() || text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  std::string r(text.size() / 4 * 3 - pad, '\0');
  char* o = r.data();
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text.data());
  // The whole groups, then the last one, which may be padded.
  const unsigned char* const whole = in + (pad == 0 ? text.size() : text.size() - 4);
  for (; in != whole; in += 4, o += 3) {
    const int a = kBase64Value[in[0]], b = kBase64Value[in[1]], c = kBase64Value[in[2]], d = kBase64Value[in[3]];
    if ((a | b | c | d) < 0) return false;
    const uint32_t n = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 | static_cast<uint32_t>(c) << 6 |
                       static_cast<uint32_t>(d);
    o[0] = static_cast<char>(n >> 16);
    o[1] = static_cast<char>((n >> 8) & 0xFF);
    o[2] = static_cast<char>(n & 0xFF);
  }
  if (pad > 0) {
    const int a = kBase64Value[in[0]], b = kBase64Value[in[1]], c = pad == 1 ? kBase64Value[in[2]] : 0;
    if ((a | b | c) < 0) return false;
    const uint32_t n = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 | static_cast<uint32_t>(c) << 6;
    // Bits below the last whole byte must be zero, so that every byte string has one text.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return false;
    o[0] = static_cast<char>(n >> 16);
    if (pad == 1) o[1] = static_cast<char>((n >> 8) & 0xFF);
  }
  out = std::move(r);
  return true;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool HexDecode(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  std::string r;
  r.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    r += static_cast<char>(hi << 4 | lo);
  }
  out = std::move(r);
  return true;
}

int DecodeRune(std::string_view s, size_t pos, size_t& len) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(pos);
  len = 1;
  if (c < 0x80) return c;
  int need;
  int cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  if (pos + static_cast<size_t>(need) >= s.size()) return -1;
  for (int i = 1; i <= need; ++i) {
    const unsigned char cc = b(pos + i);
    if (i == 1 ? (cc < lo || cc > hi) : (cc < 0x80 || cc > 0xBF)) return -1;
    cp = (cp << 6) | (cc & 0x3F);
  }
  len = static_cast<size_t>(need) + 1;
  return cp;
}

void AppendRune(std::string& out, uint32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (DecodeRune(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (DecodeRune(s, i, len) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace sdk
