#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>

#include "base/error.h"
#include "base/strings.h"
#include "sdk/text.h"

namespace base {

void RandomFill(void* out, size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "random source failed: %s\n", SysText(errno).c_str());
      std::abort();
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  RandomFill(out.data(), n);
  return out;
}

std::string NewID() {
  uint8_t b[12];
  RandomFill(b, sizeof b);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

std::string NewToken() {
  uint8_t b[32];
  RandomFill(b, sizeof b);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) { return sdk::ConstantTimeEqual(a, b); }

void Wipe(void* bytes, size_t n) {
  if (n > 0) OPENSSL_cleanse(bytes, n);
}

void Wipe(std::string& secret) {
  // Growing to the capacity moves nothing; it makes the bytes past the end ours to overwrite.
  secret.resize(secret.capacity());
  Wipe(secret.data(), secret.size());
  secret.clear();
}

}  // namespace base
