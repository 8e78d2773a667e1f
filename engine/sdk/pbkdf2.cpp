#include "sdk/pbkdf2.h"

#include <cstring>

#include "sdk/sha256.h"

namespace sdk {
namespace {

constexpr size_t kDigest = SHA256::kSize;
constexpr size_t kBlock = SHA256::kBlockSize;

void Store(unsigned char* p, const uint32_t state[8]) {
  for (int i = 0; i < 8; ++i) {
    p[4 * i] = static_cast<unsigned char>(state[i] >> 24);
    p[4 * i + 1] = static_cast<unsigned char>(state[i] >> 16);
    p[4 * i + 2] = static_cast<unsigned char>(state[i] >> 8);
    p[4 * i + 3] = static_cast<unsigned char>(state[i]);
  }
}

// The HMAC key: the password, or its digest when it is longer than a block, zero-padded.
std::string HMACKey(std::string_view password) {
  std::string key = password.size() > kBlock ? SHA256Sum(password) : std::string(password);
  key.resize(kBlock, '\0');
  return key;
}

// The first iteration of block index: HMAC(password, salt || index).
std::string First(const std::string& key, std::string_view salt, uint32_t index) {
  std::string msg(salt);
  for (int shift = 24; shift >= 0; shift -= 8) msg += static_cast<char>(index >> shift);
  return HMACSHA256(key, msg);
}

// Iterations from u and t (32 bytes each) until count are done. The padded keys are hashed
// once; every later HMAC hashes one 32-byte message behind them, which fits one padded block, so
// the iterations run on bare compression states and a fixed block, without the general hash's
// buffering: engines run thousands of them inside an interpreter.
void Iterate(const std::string& key, unsigned char u[kDigest], unsigned char t[kDigest], uint32_t count) {
  unsigned char ipad[kBlock], opad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) {
    ipad[i] = static_cast<unsigned char>(key[i] ^ 0x36);
    opad[i] = static_cast<unsigned char>(key[i] ^ 0x5c);
  }
  uint32_t inner[8], outer[8];
  std::memcpy(inner, SHA256::kInitialState, sizeof inner);
  std::memcpy(outer, SHA256::kInitialState, sizeof outer);
  SHA256::Compress(inner, ipad);
  SHA256::Compress(outer, opad);
  unsigned char block[kBlock] = {};
  block[kDigest] = 0x80;
  // The message length in bits: the key block and the 32-byte digest.
  constexpr uint32_t kBits = (kBlock + kDigest) * 8;
  block[kBlock - 2] = static_cast<unsigned char>(kBits >> 8);
  block[kBlock - 1] = static_cast<unsigned char>(kBits);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t st[8];
    std::memcpy(block, u, kDigest);
    std::memcpy(st, inner, sizeof st);
    SHA256::Compress(st, block);
    Store(block, st);
    std::memcpy(st, outer, sizeof st);
    SHA256::Compress(st, block);
    Store(u, st);
    for (size_t j = 0; j < kDigest; ++j) t[j] ^= u[j];
  }
}

}  // namespace

std::string PBKDF2SHA256(std::string_view password, std::string_view salt, uint32_t iterations, size_t key_length) {
  const std::string key = HMACKey(password);
  std::string derived;
  for (uint32_t index = 1; derived.size() < key_length; ++index) {
    unsigned char u[kDigest], t[kDigest];
    std::memcpy(u, First(key, salt, index).data(), kDigest);
    std::memcpy(t, u, kDigest);
    Iterate(key, u, t, iterations - 1);
    derived.append(reinterpret_cast<const char*>(t), kDigest);
  }
  derived.resize(key_length);
  return derived;
}

PBKDF2Progress PBKDF2SHA256Start(std::string_view password, std::string_view salt) {
  const std::string u = First(HMACKey(password), salt, 1);
  return {u, u, 1};
}

void PBKDF2SHA256Continue(std::string_view password, PBKDF2Progress& p, uint32_t until) {
  if (p.done >= until || p.u.size() != kDigest || p.t.size() != kDigest) return;
  unsigned char u[kDigest], t[kDigest];
  std::memcpy(u, p.u.data(), kDigest);
  std::memcpy(t, p.t.data(), kDigest);
  Iterate(HMACKey(password), u, t, until - p.done);
  p.u.assign(reinterpret_cast<const char*>(u), kDigest);
  p.t.assign(reinterpret_cast<const char*>(t), kDigest);
  p.done = until;
}

}  // namespace sdk
