#include "sdk/encoding.h"

#include <gtest/gtest.h>

#include "sdk/system.h"

namespace sdk {
namespace {

TEST(Base64, KnownTextsAndStrictDecoding) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, text] : vectors) {
    EXPECT_EQ(Base64Encode(plain), text);
    std::string out = "unchanged";
    ASSERT_TRUE(Base64Decode(text, out)) << text;
    EXPECT_EQ(out, plain);
  }
  // Missing padding, padding inside, white space, the URL alphabet and stray low bits ("Zh=="
  // would read as "f" too) are refused and leave the output alone.
  for (const char* bad : {"Zg", "Zg=", "Zg==Zg==", "Zm9v\n", "Zm9v YmFy", "-_8=", "Zh==", "Zm9=", "=Zg=", "Z===",
                          "Zm9vYmFy="}) {
    std::string out = "unchanged";
    EXPECT_FALSE(Base64Decode(bad, out)) << bad;
    EXPECT_EQ(out, "unchanged");
  }
  for (size_t n = 0; n < 70; ++n) {
    const std::string bytes = RandomBytes(n);
    std::string back;
    ASSERT_TRUE(Base64Decode(Base64Encode(bytes), back));
    EXPECT_EQ(back, bytes);
  }
}

TEST(TLV, LengthsTakeTheirShortestDefiniteForm) {
  EXPECT_EQ(EncodeTLV(0x04, "ab"), std::string("\x04\x02" "ab"));
  const std::pair<size_t, std::string> lengths[] = {
      {0, std::string(1, '\0')},
      {127, "\x7f"},
      {128, "\x81\x80"},
      {255, "\x81\xff"},
      {256, std::string("\x82\x01\x00", 3)},
      {65535, "\x82\xff\xff"},
      {65536, std::string("\x83\x01\x00\x00", 4)},
  };
  for (const auto& [n, length] : lengths) {
    const std::string content(n, 'c');
    EXPECT_EQ(EncodeTLV(0x30, content), "\x30" + length + content) << n;
  }
}

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  EXPECT_EQ(HexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  std::string out;
  ASSERT_TRUE(HexDecode("00ABff", out));
  EXPECT_EQ(out, std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(HexDecode("abc", out));
  EXPECT_FALSE(HexDecode("0g", out));
}

TEST(UTF8, DecodesValidatesAndRepairs) {
  EXPECT_TRUE(ValidUTF8("h\xc3\xa9llo \xf0\x9f\x98\x80"));
  for (const char* bad : {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    EXPECT_FALSE(ValidUTF8(bad)) << bad;
  }
  EXPECT_EQ(ToValidUTF8("a\xe2\x82z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
  size_t len;
  EXPECT_EQ(DecodeRune("\xf0\x9f\x98\x80", 0, len), 0x1F600);
  EXPECT_EQ(len, 4u);
  std::string out;
  for (uint32_t cp : {0x41u, 0xE9u, 0x20ACu, 0x1F600u, 0xD800u, 0x110000u}) AppendRune(out, cp);
  EXPECT_EQ(out, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace sdk
