// Drives a protocol engine in native tests the way the worker does: every call's Input goes in
// as JSON through the engine's call glue, the Output comes back as JSON and must pass the
// worker's output checks (a failure is a test failure), and the session state travels from
// one call to the next.
#pragma once

#include <ostream>
#include <string_view>

#include "sdk/abi.h"
#include "sdk/engine.h"

namespace testkit {

class Conversation {
 public:
  explicit Conversation(sdk::Step step, sdk::StringMap persona = {});

  sdk::Output Connect();
  sdk::Output Send(std::string_view bytes);
  sdk::Output Passive(sdk::PassiveResult result);
  // A datagram call; the answer must also pass the host's datagram bounds.
  sdk::Output Datagram(std::string_view bytes);
  sdk::Output Test();
  // A call of in's kind, data and passive result with this conversation's persona and state.
  sdk::Output Call(sdk::Input in);

  const sdk::RawJSON& State() const { return state_; }

 private:
  sdk::Step step_;
  sdk::StringMap persona_;
  sdk::RawJSON state_;
};

}  // namespace testkit

namespace sdk {
// Readable events in test failures.
void PrintTo(const Event& e, std::ostream* os);
}  // namespace sdk
