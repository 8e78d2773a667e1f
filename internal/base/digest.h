// Message digests.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The 32-byte SHA-256 of data.
std::string Sha256(std::string_view data);
// The SHA-256 of data as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace base
