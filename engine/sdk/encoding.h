// Byte-string codecs and UTF-8 helpers shared by the engines and the service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sdk {

// Standard Base64 with padding.
std::string Base64Encode(std::string_view bytes);
// The length of that text, and the text written to out, which has room for it.
inline size_t Base64Length(size_t bytes) { return (bytes + 2) / 3 * 4; }
void Base64EncodeTo(std::string_view bytes, char* out);
// Strict standard Base64: padding required, no white space, no stray bits in the last
// character; false on anything else, leaving out unchanged.
bool Base64Decode(std::string_view text, std::string& out);

std::string HexEncode(std::string_view bytes);

// One BER/DER element (X.690) with a one-byte tag: the tag, the definite length in its shortest
// form and the content.
std::string EncodeTLV(uint8_t tag, std::string_view content);
// The value of a hexadecimal digit of either case, or -1.
int HexValue(char c);
// Lower- or upper-case hexadecimal of even length; false on anything else, leaving out unchanged.
bool HexDecode(std::string_view hex, std::string& out);

// Decodes one UTF-8 sequence at s[pos]; returns its code point and sets len to its length, or
// returns -1 with len 1 for an invalid byte (overlong forms and surrogates are invalid).
int DecodeRune(std::string_view s, size_t pos, size_t& len);
// Appends the UTF-8 form of a code point; a surrogate or a value above U+10FFFF becomes U+FFFD.
void AppendRune(std::string& out, uint32_t cp);
bool ValidUTF8(std::string_view s);
// s with every invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace sdk
