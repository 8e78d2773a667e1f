// Helpers shared by the files of httpconfig.
#pragma once

#include <string>
#include <string_view>

namespace httpconfig {

// A double-quoted text in which a double quote, a backslash and every non-printable character
// are backslash escapes ("%q" in the messages).
std::string QuoteGo(std::string_view s);
std::string ToLower(std::string_view s);
// An HTTP token: one or more of the characters a header name may hold.
bool IsToken(std::string_view s);
// The severity of the detection rules a pack may raise, "" for any other text. The engine SDK's
// rule table will answer this once it is in the tree.
std::string_view PolicySeverity(std::string_view policy);

}  // namespace httpconfig
