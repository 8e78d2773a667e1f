// HTTP pieces the web engines share with the service: the token grammar of methods and header
// names, and the reason phrases of status lines.
#pragma once

#include <string_view>

namespace sdk {

// One or more token characters (RFC 9110): letters, digits and !#$%&'*+-.^_`|~.
bool IsToken(std::string_view s);

// The reason phrase a decoy's status line carries: the common statuses of web devices have their
// own ("Not Found", "Content Too Large"), every other status "Response".
std::string_view ReasonPhrase(int status);

}  // namespace sdk
