// Small text helpers shared by every package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

std::string HexEncode(std::string_view bytes);
// Lower- or upper-case hexadecimal of even length; false on anything else.
bool HexDecode(std::string_view hex, std::string& out);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
std::string_view TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// A double-quoted text in which a double quote, a backslash and every non-printable character
// are written as backslash escapes ("%q" in the messages).
std::string Quote(std::string_view s);

// True when s holds a control character other than the ASCII ones in allowed: a byte below the
// blank, DEL, or a C1 control (U+0080 to U+009F, the UTF-8 sequences C2 80 to C2 9F), which some
// terminals take as the start of an escape sequence or as a line break.
bool HasControl(std::string_view s, std::string_view allowed = {});

// The text as one word of a POSIX shell: inside single quotes, each single quote written as '\''.
std::string ShellQuote(std::string_view s);

// True when s is well-formed UTF-8.
bool ValidUTF8(std::string_view s);
// s with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Decodes one UTF-8 sequence at s[pos]; returns its code point and sets len to its length, or
// returns -1 with len 1 for an invalid byte.
int DecodeRune(std::string_view s, size_t pos, size_t& len);
// The first n characters of s ("%.512s" in the messages); an invalid byte counts as one.
std::string_view FirstChars(std::string_view s, size_t n);
// The longest prefix of s of at most n bytes that does not split a UTF-8 sequence.
std::string_view FirstBytes(std::string_view s, size_t n);

}  // namespace base
