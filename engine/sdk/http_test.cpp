#include "sdk/http.h"

#include <gtest/gtest.h>

namespace sdk {
namespace {

TEST(HTTP, TokensHoldOnlyTokenCharacters) {
  for (const char* good : {"GET", "X-Custom_1", "!#$%&'*+-.^_`|~"}) EXPECT_TRUE(IsToken(good)) << good;
  for (const char* bad : {"", "a b", "name:", "a\tb", "(x)", "caf\xc3\xa9"}) EXPECT_FALSE(IsToken(bad)) << bad;
}

TEST(HTTP, ReasonPhrases) {
  EXPECT_EQ(ReasonPhrase(200), "OK");
  EXPECT_EQ(ReasonPhrase(413), "Content Too Large");
  EXPECT_EQ(ReasonPhrase(101), "Switching Protocols");
  EXPECT_EQ(ReasonPhrase(409), "Response");
  EXPECT_EQ(ReasonPhrase(501), "Response");
  EXPECT_EQ(ReasonPhrase(418), "Response");
  EXPECT_EQ(ReasonPhrase(0), "Response");
}

}  // namespace
}  // namespace sdk
