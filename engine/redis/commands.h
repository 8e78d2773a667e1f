// The commands the decoy answers, each with its reply and the one event it raises.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "redis/state.h"
#include "sdk/abi.h"
#include "sdk/event.h"

namespace redis {

using Args = std::vector<std::string>;

// What one call has produced so far.
struct Call {
  const sdk::Input& in;
  State& state;
  int64_t now_ms = 0;
  std::string reply;
  std::vector<sdk::Event> events;
  bool close = false;  // the command asked to close (QUIT, oversized credentials)
};

// Runs one command: appends its reply and its event.
void Dispatch(Call& c, const Args& args);

}  // namespace redis
