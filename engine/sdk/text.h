// Text helpers the protocol engines share with the service: the "%q" quoting of evidence, ASCII
// case and white space, line framing of text protocols and constant-time comparison.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace sdk {

// A double-quoted text in which a double quote, a backslash and every non-printable character
// are written as backslash escapes; a byte that is not UTF-8 becomes \xNN.
std::string Quote(std::string_view s);
// A list as ["a" "b"]: each element quoted, separated by blanks.
std::string QuoteList(const std::vector<std::string>& items);

// ASCII case mapping; other bytes stay as they are.
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix);
// s without leading and trailing blanks, tabs, CR, LF, VT and FF.
std::string_view TrimSpace(std::string_view s);

// Takes the text up to the first line feed out of buffer into line, without the line feed and
// one carriage return before it; false, leaving both alone, while buffer holds no line feed.
bool NextLine(std::string& buffer, std::string& line);

// The texts joined, in one allocation. Inside an engine a chain of std::string additions costs
// code at every call site, and module size is start-up time.
std::string Cat(std::initializer_list<std::string_view> parts);

// A number in decimal with zeros after its sign up to width characters in all, as printf's "%0*d"
// writes it: formatted output would link the C library's whole printf into an engine.
std::string PaddedDecimal(uint64_t magnitude, bool negative, size_t width);
template <std::integral T>
std::string ZeroPadded(T value, size_t width) {
  if constexpr (std::signed_integral<T>) {
    if (value < 0) return PaddedDecimal(0 - static_cast<uint64_t>(value), true, width);
  }
  return PaddedDecimal(static_cast<uint64_t>(value), false, width);
}

// Equal texts, compared eight bytes at a time: for long texts such as a rules pack, which the
// byte loop of the engines' C library compares at several instructions a byte.
bool EqualText(std::string_view a, std::string_view b);

// Equal texts, compared in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace sdk
