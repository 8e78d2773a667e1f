// Message digests and signatures.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace base {

// The 32-byte SHA-256 of data.
std::string Sha256(std::string_view data);
// The SHA-256 of data as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// A SHA-256 over bytes that arrive in pieces.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(const void* data, size_t n);
  // The digest of everything so far as 64 lower-case hexadecimal digits; ends the hasher.
  std::string Hex();

 private:
  evp_md_ctx_st* ctx_;
};

// True when signature is a valid Ed25519 signature (RFC 8032, no pre-hashing, no context) of
// message under the 32-byte public key.
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace base
