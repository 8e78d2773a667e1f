#include "sdk/legacyhash.h"

#include <cstdint>
#include <cstring>

namespace sdk {
namespace {

uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

uint32_t LoadLE32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// MD4 and MD5 share the padding and the little-endian layout; only the block function differs.
using BlockFn = void (*)(uint32_t h[4], const uint32_t x[16]);

std::string Digest(std::string_view data, BlockFn block) {
  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  std::string msg(data);
  msg += '\x80';
  while (msg.size() % 64 != 56) msg += '\0';
  for (int i = 0; i < 8; ++i) msg += static_cast<char>(bits >> (8 * i));
  const auto* p = reinterpret_cast<const unsigned char*>(msg.data());
  for (size_t off = 0; off < msg.size(); off += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLE32(p + off + 4 * i);
    block(h, x);
  }
  std::string out(16, '\0');
  for (int i = 0; i < 16; ++i) out[i] = static_cast<char>(h[i / 4] >> (8 * (i % 4)));
  return out;
}

void MD4Block(uint32_t h[4], const uint32_t x[16]) {
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  const auto f = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
  const auto g = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
  const auto hh = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
  static constexpr int kS1[4] = {3, 7, 11, 19}, kS2[4] = {3, 5, 9, 13}, kS3[4] = {3, 9, 11, 15};
  static constexpr int kOrder2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  static constexpr int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  uint32_t* r[4] = {&a, &d, &c, &b};
  for (int i = 0; i < 16; ++i) {
    uint32_t& t = *r[i % 4];
    const uint32_t u = *r[(i + 1) % 4], v = *r[(i + 2) % 4], w = *r[(i + 3) % 4];
    t = Rotl(t + f(w, v, u) + x[i], kS1[i % 4]);
  }
  for (int i = 0; i < 16; ++i) {
    uint32_t& t = *r[i % 4];
    const uint32_t u = *r[(i + 1) % 4], v = *r[(i + 2) % 4], w = *r[(i + 3) % 4];
    t = Rotl(t + g(w, v, u) + x[kOrder2[i]] + 0x5a827999, kS2[i % 4]);
  }
  for (int i = 0; i < 16; ++i) {
    uint32_t& t = *r[i % 4];
    const uint32_t u = *r[(i + 1) % 4], v = *r[(i + 2) % 4], w = *r[(i + 3) % 4];
    t = Rotl(t + hh(w, v, u) + x[kOrder3[i]] + 0x6ed9eba1, kS3[i % 4]);
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

// Per-round shift amounts and sine-derived constants of RFC 1321.
constexpr int kMD5Shift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                               5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                               4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                               6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr uint32_t kMD5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

void MD5Block(uint32_t h[4], const uint32_t x[16]) {
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    const uint32_t t = d;
    d = c;
    c = b;
    b = b + Rotl(a + f + kMD5K[i] + x[g], kMD5Shift[i]);
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

}  // namespace

std::string MD4Sum(std::string_view data) { return Digest(data, MD4Block); }

std::string MD5Sum(std::string_view data) { return Digest(data, MD5Block); }

std::string HMACMD5(std::string_view key, std::string_view data) {
  std::string k = key.size() > 64 ? MD5Sum(key) : std::string(key);
  k.resize(64, '\0');
  std::string inner = k, outer = k;
  for (size_t i = 0; i < 64; ++i) {
    inner[i] = static_cast<char>(inner[i] ^ 0x36);
    outer[i] = static_cast<char>(outer[i] ^ 0x5c);
  }
  inner.append(data);
  outer += MD5Sum(inner);
  return MD5Sum(outer);
}

}  // namespace sdk
