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

// C0 controls, DEL and the C1 controls as UTF-8 are controls; the letters around them, and bytes
// that only look like a C1 control outside its two-byte form, are not.
TEST(Strings, HasControl) {
  struct Case {
    std::string text;
    bool control;
  } cases[] = {
      {"Hall printer, café ✓", false},
      {std::string("a\0b", 3), true},
      {"\x1b[2J", true},
      {"a\x7f", true},
      {"\xc2\x80", true},            // U+0080
      {"a\xc2\x85" "b", true},        // U+0085, a line break
      {"\xc2\x9b" "31m", true},       // U+009B, an escape sequence's start
      {"\xc2\x9f", true},            // U+009F
      {"\xc2\xa0\xc2\xbf", false},  // U+00A0 and U+00BF
      {"\xe2\x80\x85", false},       // U+2005: its last bytes are not a C1 sequence
      {"\x85\x9b", false},           // continuation bytes alone
      {"\xc2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasControl(c.text), c.control) << Quote(c.text);
  EXPECT_FALSE(HasControl("line\r\n\tnext", "\t\n\r"));
  EXPECT_TRUE(HasControl("line\n\x1b", "\t\n\r"));
  EXPECT_TRUE(HasControl("line\n\xc2\x85", "\t\n\r"));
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
