#include "sdk/pbkdf2.h"

#include "sdk/sha256.h"

namespace sdk {

std::string PBKDF2SHA256(std::string_view password, std::string_view salt, uint32_t iterations, size_t key_length) {
  std::string key(password);
  if (key.size() > SHA256::kBlockSize) key = SHA256Sum(key);
  key.resize(SHA256::kBlockSize, '\0');
  std::string ipad = key, opad = key;
  for (size_t i = 0; i < key.size(); ++i) {
    ipad[i] = static_cast<char>(ipad[i] ^ 0x36);
    opad[i] = static_cast<char>(opad[i] ^ 0x5c);
  }
  // The padded keys are hashed once; every HMAC of the iterations starts from copies of these
  // states, which halves the work of thousands of iterations.
  SHA256 inner, outer;
  inner.Update(ipad);
  outer.Update(opad);
  const auto hmac = [&](std::string_view data) {
    SHA256 in = inner, out = outer;
    in.Update(data);
    out.Update(in.Sum());
    return out.Sum();
  };
  std::string derived;
  for (uint32_t block = 1; derived.size() < key_length; ++block) {
    std::string first(salt);
    for (int shift = 24; shift >= 0; shift -= 8) first += static_cast<char>(block >> shift);
    std::string u = hmac(first), t = u;
    for (uint32_t i = 1; i < iterations; ++i) {
      u = hmac(u);
      for (size_t j = 0; j < t.size(); ++j) t[j] = static_cast<char>(t[j] ^ u[j]);
    }
    derived += t;
  }
  derived.resize(key_length);
  return derived;
}

}  // namespace sdk
