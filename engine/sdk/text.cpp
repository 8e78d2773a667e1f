#include "sdk/text.h"

#include <cstdint>
#include <cstring>

#include "sdk/encoding.h"

namespace sdk {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexEscape(std::string& out, char prefix, uint32_t v, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Printable ASCII but for the quote and the backslash goes out as it stands, in runs.
    size_t plain = i;
    while (plain < s.size() && s[plain] >= 0x20 && s[plain] < 0x7F && s[plain] != '"' && s[plain] != '\\') ++plain;
    if (plain > i) {
      out.append(s.substr(i, plain - i));
      i = plain;
      continue;
    }
    size_t len;
    const int cp = DecodeRune(s, i, len);
    if (cp < 0) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp < 0x20 || cp == 0x7F) {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: AppendHexEscape(out, 'x', static_cast<uint32_t>(cp), 2);
      }
    } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      AppendHexEscape(out, 'u', static_cast<uint32_t>(cp), 4);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string QuoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += Quote(items[i]);
  }
  out += ']';
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool NextLine(std::string& buffer, std::string& line) {
  const size_t lf = buffer.find('\n');
  if (lf == std::string::npos) return false;
  size_t end = lf;
  if (end > 0 && buffer[end - 1] == '\r') --end;
  line.assign(buffer, 0, end);
  buffer.erase(0, lf + 1);
  return true;
}

bool EqualText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.data() == b.data()) return true;
  size_t i = 0;
  // Four words a round, with one branch for them.
  for (; i + 32 <= a.size(); i += 32) {
    uint64_t x0, x1, x2, x3, y0, y1, y2, y3;
    std::memcpy(&x0, a.data() + i, 8);
    std::memcpy(&x1, a.data() + i + 8, 8);
    std::memcpy(&x2, a.data() + i + 16, 8);
    std::memcpy(&x3, a.data() + i + 24, 8);
    std::memcpy(&y0, b.data() + i, 8);
    std::memcpy(&y1, b.data() + i + 8, 8);
    std::memcpy(&y2, b.data() + i + 16, 8);
    std::memcpy(&y3, b.data() + i + 24, 8);
    if (((x0 ^ y0) | (x1 ^ y1) | (x2 ^ y2) | (x3 ^ y3)) != 0) return false;
  }
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return false;
  }
  for (; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

std::string PaddedDecimal(uint64_t magnitude, bool negative, size_t width) {
  const std::string digits = std::to_string(magnitude);
  const size_t used = digits.size() + (negative ? 1 : 0);
  std::string out = negative ? "-" : "";
  if (used < width) out.append(width - used, '0');
  out += digits;
  return out;
}

std::string Cat(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (std::string_view p : parts) out.append(p);
  return out;
}

}  // namespace sdk
