#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/random.h"

namespace base {
namespace {

TEST(Strings, Quote) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("\r\n\t\x01\x7f"), "\"\\r\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(Quote("caf\xc3\xa9 \xff"), "\"caf\xc3\xa9 \\xff\"");
}

TEST(Strings, UTF8) {
  EXPECT_TRUE(ValidUTF8("h\xc3\xa9llo \xf0\x9f\x98\x80"));
  const char* invalid[] = {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"};
  for (const char* s : invalid) EXPECT_FALSE(ValidUTF8(s)) << Quote(s);
  // Each invalid byte becomes one U+FFFD, as the JSON writer does.
  EXPECT_EQ(ToValidUTF8("a\xe2\x82z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
}

TEST(Strings, Hex) {
  EXPECT_EQ(HexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  std::string out;
  EXPECT_TRUE(HexDecode("00ABff", out));
  EXPECT_EQ(out, std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(HexDecode("abc", out));
  EXPECT_FALSE(HexDecode("zz", out));
}

TEST(Strings, IdentifiersAndTokens) {
  const std::string id = NewID(), token = NewToken();
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(NewID(), id);
  EXPECT_TRUE(ConstantTimeEqual(token, std::string(token)));
  EXPECT_FALSE(ConstantTimeEqual(token, token.substr(1)));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
}

TEST(Strings, FirstCharsCountsCharactersNotBytes) {
  EXPECT_EQ(FirstChars("caf\xc3\xa9 au lait", 4), "caf\xc3\xa9");
  EXPECT_EQ(FirstChars("ab\xff\xfe" "cd", 3), "ab\xff");
  EXPECT_EQ(FirstChars("short", 512), "short");
}

TEST(Strings, FirstBytesKeepsWholeSequences) {
  EXPECT_EQ(FirstBytes("caf\xc3\xa9", 4), "caf");
  EXPECT_EQ(FirstBytes("caf\xc3\xa9", 5), "caf\xc3\xa9");
  EXPECT_EQ(FirstBytes("\xe2\x82\xac", 2), "");
  EXPECT_EQ(FirstBytes("short", 512), "short");
}

TEST(Errors, SystemTextsAreLowerCaseAndWrapKeepsErrno) {
  EXPECT_EQ(SysText(EACCES), "permission denied");
  EXPECT_EQ(SysText(EADDRINUSE), "address already in use");
  EXPECT_EQ(SysText(EWOULDBLOCK), "resource temporarily unavailable");
  const Error e = Error::Sys("open x", ENOENT).Wrap("load config");
  EXPECT_EQ(e.Message(), "load config: open x: no such file or directory");
  EXPECT_TRUE(e.NotFound());
}

}  // namespace
}  // namespace base
