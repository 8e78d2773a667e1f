#include "core/alerts/secrets.h"

#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include "base/strings.h"

namespace core {

void PrintTo(const capturedSecret& s, std::ostream* os) { *os << s.kind << "=" << base::Quote(s.value); }

namespace {

using Found = std::vector<capturedSecret>;

TEST(CapturedSecrets, FindsEachPatternAsDecoded) {
  struct Case {
    const char* name;
    std::string text;
    Found want;
  };
  const Case cases[] = {
      // "alice:s3cr:et" in Base64: only the part after the first colon is kept.
      {"basic", "Authorization: Basic YWxpY2U6czNjcjpldA==", {{"password", "s3cr:et"}}},
      {"basic undecodable", "Authorization: Basic !!notbase64", {{"authorization", "Basic !!notbase64"}}},
      {"basic without colon", "authorization: basic YWxpY2U=", {{"authorization", "basic YWxpY2U="}}},
      {"bearer", "Proxy-Authorization: Bearer  abc.def ", {{"token", "abc.def"}}},
      {"other scheme", "Authorization: Digest x=1", {{"authorization", "Digest x=1"}}},
      {"cookie pairs", "Cookie: a=1; b=; c=3=4", {{"cookie", "1"}, {"cookie", ""}, {"cookie", "3=4"}}},
      {"set-cookie first pair", "Set-Cookie: sid=xyz; Path=/; HttpOnly", {{"cookie", "xyz"}}},
      // The header name also reads as an assignment; both give the same reference later.
      {"api key header", "X-Api-Key: k-123", {{"API key", "k-123"}, {"API key", "k-123"}}},
      {"double quoted", R"(password="p\"w\x41")", {{"password", "p\"wA"}}},
      {"single quoted", R"(secret='it\'s \\ ok')", {{"secret", "it's \\ ok"}}},
      {"percent escapes", "access_token=a%20b+c&x=1", {{"token", "a b c"}}},
      {"bad percent escape kept", "pwd=50%zz", {{"password", "50%zz"}}},
      {"api key name", "apiKey: K1", {{"API key", "K1"}}},
      {"challenge", "auth_response=ff00", {{"challenge response", "ff00"}}},
      {"marker", "password=[redacted] token=[REDACTED]", {}},
      {"element", "<ns:Password a=\"1\">x&amp;y&#33;</ns:Password>", {{"password", "x&y!"}}},
      {"user name element", "<userName>admin</userName>", {{"username", "admin"}}},
      {"address", "rtsp://admin:p%40ss@10.0.0.2/stream", {{"password", "p@ss"}}},
      {"address refused by the URL parser", "http://admin:p\"s@host", {}},
      // Headers come first, then assignments, elements and addresses.
      {"order", "<token>t</token> password=p\nCookie: c=1", {{"cookie", "1"}, {"password", "p"}, {"token", "t"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CapturedSecrets(c.text), c.want) << c.name;
  }
}

TEST(CapturedSecrets, BoundsTheSearch) {
  std::string many;
  for (int i = 0; i < 70; ++i) many += "password=p" + std::to_string(i) + " ";
  const Found found = CapturedSecrets(many);
  ASSERT_EQ(found.size(), 64u);
  EXPECT_EQ(found.back().value, "p63");

  const std::string late = std::string(kSecretSearchBytes - 5, 'x') + " password=hidden";
  EXPECT_TRUE(CapturedSecrets(late).empty());
}

TEST(SecretKind, FromNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"AUTH_RESPONSE", "challenge response"}, {"db_passwd", "password"}, {"refresh-token", "token"},
      {"api_key", "API key"}, {"<userName>", "username"}, {"secret", "secret"}};
  for (auto [name, want] : cases) EXPECT_EQ(SecretKind(name), want) << name;
}

TEST(SecretFingerprint, IsKeyedHMAC) {
  SecretKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  const std::string id = SecretFingerprint(key, "hunter2");
  ASSERT_EQ(id.size(), 72u);
  EXPECT_EQ(id.substr(0, 8), "hmac256:");

  const std::string message = std::string("vellastone captured secret:") + "hunter2";
  unsigned char digest[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), 32, reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
       &len);
  EXPECT_EQ(id.substr(8), base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len)));

  SecretKey other = key;
  other[0] ^= 1;
  EXPECT_NE(SecretFingerprint(other, "hunter2"), id);
  EXPECT_EQ(SecretFingerprint(key, "hunter2"), id);
}

TEST(SecretKey, StoredFormRoundTripsAndRefusesOtherLengths) {
  SecretKey key{};
  key.fill(0xAB);
  const std::string text = EncodeSecretKey(key);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(DecodeSecretKey(text), key);
  const std::vector<uint8_t> short_key(31, 1);
  EXPECT_FALSE(DecodeSecretKey(EncodeSecretKey(short_key)));
  EXPECT_FALSE(DecodeSecretKey(text.substr(0, 43) + "*"));
  EXPECT_FALSE(DecodeSecretKey(""));
}

}  // namespace
}  // namespace core
