// Comparison of secrets (passwords, communities, authentication responses) in time that does not
// depend on where they differ.
#pragma once

#include <string_view>

namespace sdk {

// Equal texts; the time depends only on the lengths.
inline bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace sdk
