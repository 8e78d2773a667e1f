// DES, for the one protocol that still signs clients in with it (VNC authentication). Only
// encryption in ECB mode is needed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sdk {

class DES {
 public:
  static constexpr size_t kBlockSize = 8;
  // key holds 8 bytes; the parity bits are ignored.
  explicit DES(std::string_view key);
  void EncryptBlock(const unsigned char in[8], unsigned char out[8]) const;

 private:
  uint64_t subkeys_[16];
};

// data encrypted block by block; its length must be a multiple of 8 (the rest is dropped).
std::string DESEncryptECB(std::string_view key, std::string_view data);

}  // namespace sdk
