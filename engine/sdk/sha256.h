// SHA-256 and HMAC-SHA-256. A running hash can be saved into a short byte string and restored
// in a later call, so that an engine can hash an upload that arrives over many calls while all
// its session state travels in the call's `state`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sdk {

class SHA256 {
 public:
  static constexpr size_t kSize = 32;
  static constexpr size_t kBlockSize = 64;

  SHA256();
  void Update(std::string_view data);
  // The digest of everything written so far (32 bytes); the hash may go on afterwards.
  std::string Sum() const;
  // Bytes written so far.
  uint64_t Length() const { return length_; }

  // The compression function on a bare state, for callers that lay out their own padded blocks
  // (PBKDF2 hashes thousands of fixed-size messages in one call).
  static void Compress(uint32_t state[8], const unsigned char block[kBlockSize]);
  static constexpr uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

  // The running state: 40 bytes plus the pending part of a block (under 64 bytes).
  std::string Save() const;
  // A hash that goes on from a saved state; nullopt when the text is not one.
  static std::optional<SHA256> Restore(std::string_view saved);

 private:
  void Block(const unsigned char* p);
  uint32_t h_[8];
  uint64_t length_ = 0;
  unsigned char pending_[kBlockSize];
};

// The 32-byte digest of data.
std::string SHA256Sum(std::string_view data);
// The digest as 64 lower-case hexadecimal characters.
std::string SHA256Hex(std::string_view data);
// The 32-byte HMAC-SHA-256 of data under key.
std::string HMACSHA256(std::string_view key, std::string_view data);

}  // namespace sdk
