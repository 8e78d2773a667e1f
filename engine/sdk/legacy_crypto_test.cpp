#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <gtest/gtest.h>

#include "sdk/encoding.h"
#include "sdk/legacyhash.h"
#include "sdk/rc4.h"
#include "sdk/system.h"

namespace sdk {
namespace {

// OpenSSL 3 keeps MD4 and RC4 in its legacy provider.
class LegacyCrypto : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
    default_ = OSSL_PROVIDER_load(nullptr, "default");
    ASSERT_NE(legacy_, nullptr) << "the OpenSSL legacy provider is missing";
  }
  static void TearDownTestSuite() {
    OSSL_PROVIDER_unload(legacy_);
    OSSL_PROVIDER_unload(default_);
  }

  static std::string Digest(const char* name, std::string_view data) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EXPECT_NE(md, nullptr) << name;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    EVP_MD_free(md);
    return std::string(reinterpret_cast<char*>(out), len);
  }

  static std::string Cipher(std::string_view key, std::string_view data) {
    EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    EXPECT_NE(rc4, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, rc4, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size()));
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr);
    std::string out(data.size(), '\0');
    int len = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(rc4);
    return out;
  }

  static inline OSSL_PROVIDER* legacy_ = nullptr;
  static inline OSSL_PROVIDER* default_ = nullptr;
};

// Lengths around the 56-byte padding edge and the 64-byte block.
constexpr size_t kLengths[] = {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 1000, 70000};

TEST_F(LegacyCrypto, MD4MatchesTheStandardVectorsAndOpenSSL) {
  EXPECT_EQ(HexEncode(MD4Sum("")), "31d6cfe0d16ae931b73c59d7e0c089c0");
  EXPECT_EQ(HexEncode(MD4Sum("abc")), "a448017aaf21d8525fc10ae87aa6729d");
  EXPECT_EQ(HexEncode(MD4Sum("12345678901234567890123456789012345678901234567890123456789012345678901234567890")),
            "e33b4ddc9c38f2199c3e7b164fcc0536");
  for (size_t n : kLengths) {
    const std::string data = RandomBytes(n);
    EXPECT_EQ(MD4Sum(data), Digest("MD4", data)) << n;
  }
}

TEST_F(LegacyCrypto, MD5MatchesOpenSSL) {
  EXPECT_EQ(HexEncode(MD5Sum("")), "d41d8cd98f00b204e9800998ecf8427e");
  for (size_t n : kLengths) {
    const std::string data = RandomBytes(n);
    EXPECT_EQ(MD5Sum(data), Digest("MD5", data)) << n;
  }
}

TEST_F(LegacyCrypto, HMACMD5MatchesOpenSSLForShortAndLongKeys) {
  for (size_t key_len : {0, 16, 64, 65, 200}) {
    for (size_t n : {0, 1, 64, 300}) {
      const std::string key = RandomBytes(key_len), data = RandomBytes(n);
      unsigned char md[16];
      unsigned int len = 0;
      HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), md, &len);
      EXPECT_EQ(HMACMD5(key, data), std::string(reinterpret_cast<char*>(md), len)) << key_len << "/" << n;
    }
  }
}

TEST_F(LegacyCrypto, RC4MatchesOpenSSLAndContinuesItsKeyStream) {
  for (size_t key_len : {1, 5, 16, 256}) {
    const std::string key = RandomBytes(key_len), data = RandomBytes(1000);
    const std::string want = Cipher(key, data);
    EXPECT_EQ(HexEncode(RC4(key).Apply(data)), HexEncode(want)) << key_len;
    // Pieces go on where the last one stopped, as NTLM signatures do message after message.
    RC4 pieces(key);
    std::string joined = pieces.Apply(data.substr(0, 7));
    joined += pieces.Apply(data.substr(7, 500));
    joined += pieces.Apply(data.substr(507));
    EXPECT_EQ(HexEncode(joined), HexEncode(want)) << key_len;
    EXPECT_EQ(RC4(key).Apply(want), data);
  }
}

}  // namespace
}  // namespace sdk
