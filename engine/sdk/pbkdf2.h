// PBKDF2 with HMAC-SHA-256 (RFC 8018), the salted password of SCRAM-SHA-256 sign-ins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sdk {

// key_length bytes derived from password and salt in the given number of iterations (at least 1).
std::string PBKDF2SHA256(std::string_view password, std::string_view salt, uint32_t iterations, size_t key_length);

}  // namespace sdk
