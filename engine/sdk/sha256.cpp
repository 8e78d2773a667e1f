#include "sdk/sha256.h"

#include <cstring>

#include "sdk/encoding.h"

namespace sdk {
namespace {

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

uint32_t LoadBE32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void StoreBE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// One round on working variables a..h, of which it changes d and h; kw is the round constant
// plus the schedule word.
inline __attribute__((always_inline)) void Round(uint32_t a, uint32_t b, uint32_t c, uint32_t& d, uint32_t e,
                                                 uint32_t f, uint32_t g, uint32_t& h, uint32_t kw) {
  const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kw;
  d += t1;
  h = t1 + (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
}

// The saved form: the eight state words and the length, big-endian, then the pending bytes.
constexpr size_t kSavedHead = 8 * 4 + 8;

}  // namespace

SHA256::SHA256() { std::memcpy(h_, kInitialState, sizeof h_); }

void SHA256::Block(const unsigned char* p) { Compress(h_, p); }

void SHA256::Compress(uint32_t state[8], const unsigned char* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = LoadBE32(p + 4 * i);
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5], g = state[6], h = state[7];
  // Eight rounds at a time with the roles of the working variables rotated in the calls, so that
  // no round shifts them: engines hash inside an interpreter, where every move is paid for, and
  // a SCRAM sign-in runs thousands of blocks in one call.
  for (int i = 0; i < 64; i += 8) {
    Round(a, b, c, d, e, f, g, h, kRound[i] + w[i]);
    Round(h, a, b, c, d, e, f, g, kRound[i + 1] + w[i + 1]);
    Round(g, h, a, b, c, d, e, f, kRound[i + 2] + w[i + 2]);
    Round(f, g, h, a, b, c, d, e, kRound[i + 3] + w[i + 3]);
    Round(e, f, g, h, a, b, c, d, kRound[i + 4] + w[i + 4]);
    Round(d, e, f, g, h, a, b, c, kRound[i + 5] + w[i + 5]);
    Round(c, d, e, f, g, h, a, b, kRound[i + 6] + w[i + 6]);
    Round(b, c, d, e, f, g, h, a, kRound[i + 7] + w[i + 7]);
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

void SHA256::Update(std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  size_t fill = static_cast<size_t>(length_ % kBlockSize);
  length_ += n;
  if (fill > 0) {
    const size_t take = n < kBlockSize - fill ? n : kBlockSize - fill;
    std::memcpy(pending_ + fill, p, take);
    p += take;
    n -= take;
    fill += take;
    if (fill < kBlockSize) return;
    Block(pending_);
  }
  for (; n >= kBlockSize; p += kBlockSize, n -= kBlockSize) Block(p);
  if (n > 0) std::memcpy(pending_, p, n);
}

std::string SHA256::Sum() const {
  SHA256 d = *this;
  const uint64_t bits = length_ * 8;
  unsigned char pad[kBlockSize + 8] = {0x80};
  const size_t fill = static_cast<size_t>(length_ % kBlockSize);
  const size_t pad_len = fill < 56 ? 56 - fill : 120 - fill;
  for (int i = 0; i < 8; ++i) pad[pad_len + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  d.Update(std::string_view(reinterpret_cast<const char*>(pad), pad_len + 8));
  std::string out(kSize, '\0');
  for (int i = 0; i < 8; ++i) StoreBE32(reinterpret_cast<unsigned char*>(&out[4 * i]), d.h_[i]);
  return out;
}

std::string SHA256::Save() const {
  const size_t fill = static_cast<size_t>(length_ % kBlockSize);
  std::string out(kSavedHead + fill, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  for (int i = 0; i < 8; ++i) StoreBE32(p + 4 * i, h_[i]);
  StoreBE32(p + 32, static_cast<uint32_t>(length_ >> 32));
  StoreBE32(p + 36, static_cast<uint32_t>(length_));
  std::memcpy(p + kSavedHead, pending_, fill);
  return out;
}

std::optional<SHA256> SHA256::Restore(std::string_view saved) {
  if (saved.size() < kSavedHead) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(saved.data());
  SHA256 s;
  for (int i = 0; i < 8; ++i) s.h_[i] = LoadBE32(p + 4 * i);
  s.length_ = static_cast<uint64_t>(LoadBE32(p + 32)) << 32 | LoadBE32(p + 36);
  if (saved.size() - kSavedHead != s.length_ % kBlockSize) return std::nullopt;
  std::memcpy(s.pending_, p + kSavedHead, saved.size() - kSavedHead);
  return s;
}

std::string SHA256Sum(std::string_view data) {
  SHA256 h;
  h.Update(data);
  return h.Sum();
}

std::string SHA256Hex(std::string_view data) { return HexEncode(SHA256Sum(data)); }

std::string HMACSHA256(std::string_view key, std::string_view data) {
  std::string k = key.size() > SHA256::kBlockSize ? SHA256Sum(key) : std::string(key);
  k.resize(SHA256::kBlockSize, '\0');
  std::string ipad = k, opad = k;
  for (size_t i = 0; i < SHA256::kBlockSize; ++i) {
    ipad[i] = static_cast<char>(ipad[i] ^ 0x36);
    opad[i] = static_cast<char>(opad[i] ^ 0x5c);
  }
  SHA256 inner;
  inner.Update(ipad);
  inner.Update(data);
  SHA256 outer;
  outer.Update(opad);
  outer.Update(inner.Sum());
  return outer.Sum();
}

}  // namespace sdk
