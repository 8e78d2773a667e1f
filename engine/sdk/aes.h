// AES-128 and its CFB mode with 128-bit segments (NIST SP 800-38A), for the camera protocol's
// session cipher. CFB runs the block cipher forwards in both directions, so no decryption rounds
// are needed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sdk {

class AES128 {
 public:
  static constexpr size_t kBlockSize = 16;
  // key holds 16 bytes; a shorter key is padded with zero bytes.
  explicit AES128(std::string_view key);
  void EncryptBlock(const unsigned char in[16], unsigned char out[16]) const;

 private:
  unsigned char round_keys_[176];
};

// data encrypted or decrypted under key, each call starting from iv (16 bytes).
std::string AES128CFBEncrypt(std::string_view key, std::string_view iv, std::string_view data);
std::string AES128CFBDecrypt(std::string_view key, std::string_view iv, std::string_view data);

}  // namespace sdk
