// The RC4 stream cipher, for the protocols that still use it to wrap keys and checksums (the
// NTLM key exchange and its message signatures). Broken as a cipher; never use it for new work.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sdk {

class RC4 {
 public:
  explicit RC4(std::string_view key);
  // Encrypts or decrypts data, going on with the key stream where the last call stopped.
  std::string Apply(std::string_view data);

 private:
  uint8_t s_[256];
  uint8_t i_ = 0, j_ = 0;
};

}  // namespace sdk
