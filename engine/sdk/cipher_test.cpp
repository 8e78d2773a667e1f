// DES, AES-128-CFB and PBKDF2 against OpenSSL; CRC-32C against the published check values.
#include <openssl/des.h>
#include <openssl/evp.h>

#include <cstring>

#include <gtest/gtest.h>

#include "sdk/aes.h"
#include "sdk/crc32c.h"
#include "sdk/des.h"
#include "sdk/encoding.h"
#include "sdk/pbkdf2.h"
#include "sdk/system.h"

namespace sdk {
namespace {

// The single-DES functions are deprecated in OpenSSL 3 but remain the reference for the block.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string OpenSSLDES(std::string_view key, std::string_view block) {
  DES_cblock k;
  std::memcpy(k, key.data(), 8);
  DES_key_schedule ks;
  DES_set_key_unchecked(&k, &ks);
  DES_cblock in, out;
  std::memcpy(in, block.data(), 8);
  DES_ecb_encrypt(&in, &out, &ks, DES_ENCRYPT);
  return std::string(reinterpret_cast<char*>(out), 8);
}

TEST(DES, MatchesOpenSSL) {
  // The classic worked example of the standard.
  std::string key, block;
  ASSERT_TRUE(HexDecode("133457799bbcdff1", key));
  ASSERT_TRUE(HexDecode("0123456789abcdef", block));
  EXPECT_EQ(HexEncode(DESEncryptECB(key, block)), "85e813540f0ab405");
  for (int i = 0; i < 200; ++i) {
    key = RandomBytes(8);
    const std::string data = RandomBytes(16);
    EXPECT_EQ(DESEncryptECB(key, data), OpenSSLDES(key, data.substr(0, 8)) + OpenSSLDES(key, data.substr(8)));
  }
}

std::string OpenSSLCFB(std::string_view key, std::string_view iv, std::string_view data, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                    reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0);
  std::string out(data.size() + 16, '\0');
  int n = 0, m = 0;
  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

TEST(AES128CFB, MatchesOpenSSLForEveryTailLength) {
  for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 100, 4096}) {
    const std::string key = RandomBytes(16), iv = RandomBytes(16), data = RandomBytes(n);
    const std::string sealed = AES128CFBEncrypt(key, iv, data);
    EXPECT_EQ(sealed, OpenSSLCFB(key, iv, data, true)) << n;
    EXPECT_EQ(AES128CFBDecrypt(key, iv, sealed), data) << n;
    EXPECT_EQ(AES128CFBDecrypt(key, iv, data), OpenSSLCFB(key, iv, data, false)) << n;
  }
}

TEST(PBKDF2SHA256, MatchesOpenSSL) {
  struct Case {
    std::string password, salt;
    uint32_t iterations;
    size_t length;
  };
  const Case cases[] = {
      {"password", "salt", 1, 32},
      {"pencil", RandomBytes(28), 4096, 32},
      {std::string(100, 'k'), "long password is hashed first", 3, 32},
      {"p", "two blocks", 2, 40},
  };
  for (const Case& c : cases) {
    std::string want(c.length, '\0');
    PKCS5_PBKDF2_HMAC(c.password.data(), static_cast<int>(c.password.size()),
                      reinterpret_cast<const unsigned char*>(c.salt.data()), static_cast<int>(c.salt.size()),
                      static_cast<int>(c.iterations), EVP_sha256(), static_cast<int>(c.length),
                      reinterpret_cast<unsigned char*>(want.data()));
    EXPECT_EQ(PBKDF2SHA256(c.password, c.salt, c.iterations, c.length), want) << c.password;
  }
}

TEST(CRC32C, CheckValuesAndContinuation) {
  EXPECT_EQ(CRC32C("123456789"), 0xE3069283u);
  EXPECT_EQ(CRC32C(std::string(32, '\0')), 0x8A9136AAu);
  EXPECT_EQ(CRC32C(std::string(32, '\xff')), 0x62A8AB43u);
  EXPECT_EQ(CRC32C("56789", CRC32C("1234")), 0xE3069283u);
}

}  // namespace
}  // namespace sdk
