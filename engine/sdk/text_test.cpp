#include "sdk/text.h"

#include <gtest/gtest.h>

namespace sdk {
namespace {

TEST(Text, QuoteEscapesLikeTheEvidenceFormat) {
  EXPECT_EQ(Quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(Quote("\r\n\t\x01\x7f"), R"("\r\n\t\x01\x7f")");
  EXPECT_EQ(Quote("caf\xc3\xa9 \xff"), "\"caf\xc3\xa9 \\xff\"");
  EXPECT_EQ(Quote("\xc2\x85"), R"("\u0085")");
  EXPECT_EQ(QuoteList({}), "[]");
  EXPECT_EQ(QuoteList({"<a@b>", "x\"y"}), R"(["<a@b>" "x\"y"])");
}

TEST(Text, NextLineCutsAtLineFeedsAndOneCarriageReturn) {
  std::string buffer = "USER a\r\nPASS\r\r\nrest";
  std::string line;
  ASSERT_TRUE(NextLine(buffer, line));
  EXPECT_EQ(line, "USER a");
  ASSERT_TRUE(NextLine(buffer, line));
  EXPECT_EQ(line, "PASS\r");
  EXPECT_FALSE(NextLine(buffer, line));
  EXPECT_EQ(buffer, "rest");
  EXPECT_EQ(line, "PASS\r");
  buffer = "\n";
  ASSERT_TRUE(NextLine(buffer, line));
  EXPECT_EQ(line, "");
  EXPECT_EQ(buffer, "");
}

TEST(Text, CaseAndSpaceAreASCIIOnly) {
  EXPECT_EQ(ToUpper("mail from:\xc3\xa9"), "MAIL FROM:\xc3\xa9");
  EXPECT_TRUE(HasPrefixFoldASCII("from:<a>", "FROM:<"));
  EXPECT_FALSE(HasPrefixFoldASCII("fro", "FROM:<"));
  EXPECT_TRUE(EqualFoldASCII("utf8 on", "UTF8 ON"));
  EXPECT_EQ(TrimSpace(" \t x y \r\n"), "x y");
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret "));
}

// Texts compared by words: a difference in any byte, in a whole word or in the rest, counts.
TEST(Text, EqualTextSeesEveryByte) {
  for (size_t n = 0; n <= 20; ++n) {
    const std::string a(n, 'x');
    EXPECT_TRUE(EqualText(a, std::string(a)));
    EXPECT_FALSE(EqualText(a, a + "x"));
    for (size_t i = 0; i < n; ++i) {
      std::string b = a;
      b[i] = 'y';
      EXPECT_FALSE(EqualText(a, b)) << n << " " << i;
    }
  }
}

// Numbers as printf's "%0*d" writes them: the sign counts towards the width, and a longer number
// is never cut.
TEST(Text, ZeroPaddedCountsTheSignAndNeverCuts) {
  EXPECT_EQ(ZeroPadded(7, 4), "0007");
  EXPECT_EQ(ZeroPadded(-7, 4), "-007");
  EXPECT_EQ(ZeroPadded(0, 2), "00");
  EXPECT_EQ(ZeroPadded(12345, 4), "12345");
  EXPECT_EQ(ZeroPadded(-12345, 4), "-12345");
  EXPECT_EQ(ZeroPadded(int64_t{INT64_MIN}, 1), "-9223372036854775808");
  EXPECT_EQ(ZeroPadded(uint64_t{UINT64_MAX}, 0), "18446744073709551615");
}

}  // namespace
}  // namespace sdk
