// Helpers the web decoys share: sign-in checks, session tokens, the listener's host, persona
// values and the names of stored objects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/abi.h"

namespace decoys {

// Whether the persona's sign-in policy lets the user name and password in: with "authentication"
// set to "configured" both must equal the persona's "username" and "password" (compared in
// constant time); under any other policy every pair passes and is recorded.
bool CredentialsPass(const sdk::Input& in, std::string_view user, std::string_view password);

// The user name and password of an "authorization" value of the Basic scheme (any case): at
// most 2,048 bytes of standard Base64 whose text holds a ":"; false for anything else.
bool BasicCredentials(std::string_view authorization, std::string& user, std::string& password);

// Basic credentials that are well formed and pass CredentialsPass.
bool AcceptsBasic(const sdk::Input& in, std::string_view authorization);

// A fresh session token: 16 random bytes as 32 lower-case hexadecimal characters.
std::string SessionToken();

// The listener's host from `localAddress` (the part before the last ":", without the brackets
// of an IPv6 address); "127.0.0.1" when there is none.
std::string ListenerHost(const sdk::Input& in);
// The host as a URL writes it: an IPv6 address in brackets.
std::string URLHost(const sdk::Input& in);

// The persona's value for key when it holds 1-128 bytes; otherwise fallback.
std::string PersonaValue(const sdk::Input& in, std::string_view key, std::string_view fallback);

// The number that the leading decimal digits of text make; 0 when it starts with none or when the
// number does not fit in 64 bits. (The standard library's string-to-number functions would link
// its error reporting, printf included, into an engine.)
uint64_t LeadingNumber(std::string_view text);

// A name an attacker may give a stored object: 1-100 bytes, none of "/", "\", NUL, CR or LF,
// and neither "." nor "..".
bool IsObjectName(std::string_view name);

}  // namespace decoys
