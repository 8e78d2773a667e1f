#include "sdk/aes.h"

#include <cstring>

namespace sdk {
namespace {

// The S-box is derived from the field inverse and the affine map at start instead of carried as
// a table, which keeps it out of the engines' data and rules out a mistyped entry.
struct SBox {
  unsigned char v[256];
  SBox() {
    unsigned char p = 1, q = 1;
    do {
      // p runs through the multiplicative group by powers of 3, q by powers of its inverse.
      p = static_cast<unsigned char>(p ^ (p << 1) ^ (p & 0x80 ? 0x1B : 0));
      q ^= static_cast<unsigned char>(q << 1);
      q ^= static_cast<unsigned char>(q << 2);
      q ^= static_cast<unsigned char>(q << 4);
      if (q & 0x80) q ^= 0x09;
      const auto rotl = [](unsigned char x, int n) { return static_cast<unsigned char>(x << n | x >> (8 - n)); };
      v[p] = static_cast<unsigned char>(q ^ rotl(q, 1) ^ rotl(q, 2) ^ rotl(q, 3) ^ rotl(q, 4) ^ 0x63);
    } while (p != 1);
    v[0] = 0x63;
  }
};

const SBox& Box() {
  static const SBox box;
  return box;
}

unsigned char XTime(unsigned char x) { return static_cast<unsigned char>(x << 1 ^ (x & 0x80 ? 0x1B : 0)); }

std::string CFB(std::string_view key, std::string_view iv, std::string_view data, bool encrypt) {
  const AES128 aes(key);
  unsigned char reg[16] = {}, ks[16];
  std::memcpy(reg, iv.data(), iv.size() < 16 ? iv.size() : 16);
  std::string out(data);
  for (size_t off = 0; off < out.size(); off += 16) {
    aes.EncryptBlock(reg, ks);
    const size_t n = out.size() - off < 16 ? out.size() - off : 16;
    for (size_t i = 0; i < n; ++i) {
      const auto in = static_cast<unsigned char>(out[off + i]);
      const auto c = static_cast<unsigned char>(in ^ ks[i]);
      out[off + i] = static_cast<char>(c);
      // The register takes the ciphertext: the output when encrypting, the input when decrypting.
      reg[i] = encrypt ? c : in;
    }
  }
  return out;
}

}  // namespace

AES128::AES128(std::string_view key) {
  const SBox& s = Box();
  std::memset(round_keys_, 0, 16);
  std::memcpy(round_keys_, key.data(), key.size() < 16 ? key.size() : 16);
  unsigned char rcon = 1;
  for (int i = 16; i < 176; i += 4) {
    unsigned char t[4] = {round_keys_[i - 4], round_keys_[i - 3], round_keys_[i - 2], round_keys_[i - 1]};
    if (i % 16 == 0) {
      const unsigned char first = t[0];
      t[0] = static_cast<unsigned char>(s.v[t[1]] ^ rcon);
      t[1] = s.v[t[2]];
      t[2] = s.v[t[3]];
      t[3] = s.v[first];
      rcon = XTime(rcon);
    }
    for (int j = 0; j < 4; ++j) round_keys_[i + j] = static_cast<unsigned char>(round_keys_[i - 16 + j] ^ t[j]);
  }
}

void AES128::EncryptBlock(const unsigned char in[16], unsigned char out[16]) const {
  const SBox& s = Box();
  unsigned char st[16];
  for (int i = 0; i < 16; ++i) st[i] = static_cast<unsigned char>(in[i] ^ round_keys_[i]);
  for (int round = 1; round <= 10; ++round) {
    unsigned char t[16];
    // SubBytes and ShiftRows together: the byte of row r in column c comes from column c + r.
    for (int c = 0; c < 4; ++c) {
      for (int r = 0; r < 4; ++r) t[4 * c + r] = s.v[st[4 * ((c + r) % 4) + r]];
    }
    if (round < 10) {
      for (int c = 0; c < 4; ++c) {
        unsigned char* col = t + 4 * c;
        const unsigned char all = static_cast<unsigned char>(col[0] ^ col[1] ^ col[2] ^ col[3]), first = col[0];
        col[0] = static_cast<unsigned char>(col[0] ^ all ^ XTime(static_cast<unsigned char>(col[0] ^ col[1])));
        col[1] = static_cast<unsigned char>(col[1] ^ all ^ XTime(static_cast<unsigned char>(col[1] ^ col[2])));
        col[2] = static_cast<unsigned char>(col[2] ^ all ^ XTime(static_cast<unsigned char>(col[2] ^ col[3])));
        col[3] = static_cast<unsigned char>(col[3] ^ all ^ XTime(static_cast<unsigned char>(col[3] ^ first)));
      }
    }
    for (int i = 0; i < 16; ++i) st[i] = static_cast<unsigned char>(t[i] ^ round_keys_[16 * round + i]);
  }
  std::memcpy(out, st, 16);
}

std::string AES128CFBEncrypt(std::string_view key, std::string_view iv, std::string_view data) {
  return CFB(key, iv, data, true);
}

std::string AES128CFBDecrypt(std::string_view key, std::string_view iv, std::string_view data) {
  return CFB(key, iv, data, false);
}

}  // namespace sdk
