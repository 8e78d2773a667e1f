// PBKDF2 with HMAC-SHA-256 (RFC 8018), the salted password of SCRAM-SHA-256 sign-ins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sdk {

// key_length bytes derived from password and salt in the given number of iterations (at least 1).
std::string PBKDF2SHA256(std::string_view password, std::string_view salt, uint32_t iterations, size_t key_length);

// The first 32-byte block of the derivation, computed in parts so that thousands of iterations
// can be spread over several engine calls, each bounded in time. The progress is the last
// HMAC and the running XOR of them, 32 bytes each, and the count of iterations done.
struct PBKDF2Progress {
  std::string u;
  std::string t;
  uint32_t done = 0;
};
// The first iteration.
PBKDF2Progress PBKDF2SHA256Start(std::string_view password, std::string_view salt);
// Runs iterations until p.done reaches until; t is then the derived key of that many iterations.
void PBKDF2SHA256Continue(std::string_view password, PBKDF2Progress& p, uint32_t until);

}  // namespace sdk
