#include "base/strings.h"

#include "sdk/encoding.h"

namespace base {

std::string HexEncode(std::string_view bytes) { return sdk::HexEncode(bytes); }

bool HexDecode(std::string_view hex, std::string& out) { return sdk::HexDecode(hex, out); }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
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

bool ValidUTF8(std::string_view s) { return sdk::ValidUTF8(s); }

std::string ToValidUTF8(std::string_view s) { return sdk::ToValidUTF8(s); }

std::string Quote(std::string_view s) { return sdk::Quote(s); }

}  // namespace base
