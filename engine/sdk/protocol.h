// Pieces the protocol engines share: resuming the session state of the previous call, and the
// command lines and CRLF replies of text protocols.
#pragma once

#include <string>
#include <string_view>

#include "sdk/abi.h"
#include "sdk/json.h"

namespace sdk {

// Decodes the previous call's state into st; members the state lacks keep their defaults.
// True on the first call (no state) too; false only for a state that does not decode.
template <class State>
bool ResumeState(const Input& in, State& st) {
  return in.state.empty() || static_cast<bool>(json::Decode(in.state, st, /*strict=*/false));
}

// A command line split at its first blank: the verb in upper case, the argument trimmed.
struct CommandLine {
  std::string verb;
  std::string_view arg;
};
CommandLine SplitCommand(std::string_view line);

// Appends one reply line and its CRLF.
void AppendLine(Bytes& data, std::string_view text);

}  // namespace sdk
