// The FTP commands the decoy answers. Each runs on a Session: the call's Input, the conversation
// state and the Output being built.
#pragma once

#include <string>
#include <string_view>

#include "ftp/state.h"
#include "sdk/abi.h"

namespace ftp {

struct Session {
  const sdk::Input& in;
  State& st;
  sdk::Output& out;

  // Appends one reply line with its CRLF.
  void Reply(std::string_view text);
  // Records an event of kind "ftp" with the rule's severity.
  void Record(std::string_view detection, std::string_view summary, std::string evidence);
  // Asks the host for a data-connection action and waits for its result before further lines.
  void Passive(std::string_view action, std::string data = {});
  std::string Target(std::string_view arg) const;
};

struct Command {
  const char* name;
  // Answered before sign-in.
  bool open;
  void (*run)(Session& s, std::string_view arg);
};

// The command of that upper-case name, or nullptr.
const Command* FindCommand(std::string_view name);

}  // namespace ftp
