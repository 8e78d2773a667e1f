#include "sdk/sha256.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include "sdk/encoding.h"
#include "sdk/system.h"

namespace sdk {
namespace {

std::string OpenSSLSHA256(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string OpenSSLHMAC(std::string_view key, std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

TEST(SHA256, MatchesOpenSSLAcrossBlockBoundaries) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  for (size_t n : {1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 1 << 20}) {
    const std::string data = RandomBytes(n);
    EXPECT_EQ(SHA256Sum(data), OpenSSLSHA256(data)) << n;
  }
}

TEST(SHA256, SavedStateGoesOnAtEverySplit) {
  const std::string data = RandomBytes(200);
  const std::string want = OpenSSLSHA256(data);
  for (size_t split = 0; split <= data.size(); ++split) {
    SHA256 first;
    first.Update(data.substr(0, split));
    const std::string saved = first.Save();
    EXPECT_EQ(saved.size(), 40 + split % 64);
    auto restored = SHA256::Restore(saved);
    ASSERT_TRUE(restored) << split;
    restored->Update(data.substr(split));
    EXPECT_EQ(restored->Length(), data.size());
    ASSERT_EQ(restored->Sum(), want) << split;
  }
  // Sum does not end the hash.
  SHA256 h;
  h.Update("ab");
  EXPECT_EQ(HexEncode(h.Sum()), SHA256Hex("ab"));
  h.Update("c");
  EXPECT_EQ(HexEncode(h.Sum()), SHA256Hex("abc"));
}

TEST(SHA256, RestoreRefusesStatesOfTheWrongShape) {
  SHA256 h;
  h.Update("hello");
  const std::string saved = h.Save();
  EXPECT_FALSE(SHA256::Restore(saved.substr(0, 39)));
  EXPECT_FALSE(SHA256::Restore(saved.substr(0, saved.size() - 1)));
  EXPECT_FALSE(SHA256::Restore(saved + "x"));
}

TEST(HMACSHA256, MatchesOpenSSLForShortBlockAndLongKeys) {
  const std::string data = RandomBytes(300);
  for (size_t key_len : {0, 1, 32, 63, 64, 65, 200}) {
    const std::string key = RandomBytes(key_len);
    EXPECT_EQ(HMACSHA256(key, data), OpenSSLHMAC(key, data)) << key_len;
  }
  // RFC 4231 test case 2.
  EXPECT_EQ(HexEncode(HMACSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace sdk
