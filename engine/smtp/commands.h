// The SMTP commands and the sign-in exchanges the decoy answers. Each runs on a Session: the
// call's Input, the dialogue state and the Output being built.
#pragma once

#include <string>
#include <string_view>

#include "sdk/abi.h"
#include "smtp/state.h"

namespace smtp {

struct Session {
  const sdk::Input& in;
  State& st;
  sdk::Output& out;

  // Appends one reply line with its CRLF.
  void Reply(std::string_view text);
  // Records an event of kind "smtp" with the rule's severity.
  void Record(std::string_view detection, std::string_view summary, std::string evidence);
  // Server name: the persona's host name (default "mail") and ".local".
  std::string ServerName() const;
  // Forgets the current transaction.
  void ResetTransaction();
};

struct Command {
  const char* name;
  void (*run)(Session& s, std::string_view arg);
};

// The command of that upper-case verb, or nullptr.
const Command* FindCommand(std::string_view verb);

// One line of an AUTH exchange (a Phase beginning with "auth-").
void AuthLine(Session& s, std::string_view line);
// One line of message text (Phase "data").
void DataLine(Session& s, std::string_view line);

}  // namespace smtp
