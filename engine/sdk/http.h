// HTTP pieces the web engines share with the service: the token grammar of methods and header
// names, and the reason phrases of status lines.
#pragma once

#include <string_view>

namespace sdk {

// One or more token characters (RFC 9110): letters, digits and !#$%&'*+-.^_`|~.
bool IsToken(std::string_view s);

// The reason phrase of a status ("Not Found", "Content Too Large"); "Response" for a status
// without one of its own.
std::string_view ReasonPhrase(int status);

}  // namespace sdk
