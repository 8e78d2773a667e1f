// Pieces the text protocol engines share: their command lines and CRLF replies.
#pragma once

#include <string>
#include <string_view>

#include "sdk/wire.h"

namespace sdk {

// A command line split at its first blank: the verb in upper case, the argument trimmed.
struct CommandLine {
  std::string verb;
  std::string_view arg;
};
CommandLine SplitCommand(std::string_view line);

// Appends one reply line and its CRLF.
void AppendLine(Bytes& data, std::string_view text);

}  // namespace sdk
