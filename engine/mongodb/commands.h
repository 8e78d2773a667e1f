// The commands the document database decoy serves, each answering a reply document and raising
// one event.
#pragma once

#include <string>
#include <string_view>

#include "mongodb/session.h"
#include "sdk/abi.h"
#include "sdk/event.h"

namespace mongodb {

struct CommandResult {
  std::string reply;  // the reply document
  sdk::Event event;
};

// Runs one command document (already validated BSON with at least one element).
CommandResult Execute(const sdk::Input& in, Session& st, std::string_view command);

}  // namespace mongodb
