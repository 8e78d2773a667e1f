// Text helpers of the inventory's records.
#pragma once

#include <string>
#include <string_view>

namespace core {

// The longest prefix of s of at most n bytes that does not split a UTF-8 sequence.
inline std::string CutText(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

}  // namespace core
