#include "base/strings.h"

#include <algorithm>

#include "sdk/encoding.h"
#include "sdk/text.h"

namespace base {

std::string HexEncode(std::string_view bytes) { return sdk::HexEncode(bytes); }

bool HexDecode(std::string_view hex, std::string& out) { return sdk::HexDecode(hex, out); }

std::string ToLower(std::string_view s) { return sdk::ToLower(s); }

std::string ToUpper(std::string_view s) { return sdk::ToUpper(s); }

std::string_view TrimSpace(std::string_view s) { return sdk::TrimSpace(s); }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

int DecodeRune(std::string_view s, size_t pos, size_t& len) { return sdk::DecodeRune(s, pos, len); }

std::string_view FirstChars(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) {
    size_t len = 1;
    DecodeRune(s, pos, len);
    pos += len;
  }
  return s.substr(0, pos);
}

std::string_view FirstBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

bool ValidUTF8(std::string_view s) { return sdk::ValidUTF8(s); }

std::string ToValidUTF8(std::string_view s) { return sdk::ToValidUTF8(s); }

std::string Quote(std::string_view s) { return sdk::Quote(s); }

bool HasControl(std::string_view s, std::string_view allowed) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const bool control = c < 0x20 || c == 0x7f ||
                         (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                          static_cast<unsigned char>(s[i + 1]) <= 0x9f);
    if (control && allowed.find(s[i]) == std::string_view::npos) return true;
  }
  return false;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace base
