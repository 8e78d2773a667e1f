// Digests through OpenSSL.
#pragma once

#include <string>
#include <string_view>

namespace base {

// SHA-256 of data as 32 raw bytes, and as 64 lower-case hexadecimal digits.
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);
// HMAC-SHA-256 of data under key, as 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);

}  // namespace base
