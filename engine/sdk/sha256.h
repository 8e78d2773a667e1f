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
