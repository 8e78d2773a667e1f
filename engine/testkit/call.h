// Engine calls in native tests, made as the worker makes them: the Input travels as JSON through
// the engine's call glue, the Output is read back strictly and must pass the output rules the
// worker applies (a failure is reported to the running test).
#pragma once

#include <string>

#include "sdk/abi.h"
#include "sdk/engine.h"

namespace testkit {

sdk::Output Call(sdk::Step step, const sdk::Input& in);

// One TCP session: the state of each call goes into the next.
class Session {
 public:
  Session(sdk::Step step, sdk::StringMap persona);
  sdk::Output Connect() { return Send(sdk::kCallConnect, ""); }
  sdk::Output Data(std::string data) { return Send(sdk::kCallData, std::move(data)); }
  sdk::Output Send(const char* kind, std::string data);
  const sdk::RawJSON& State() const { return state_; }
  void SetState(sdk::RawJSON s) { state_ = std::move(s); }

 private:
  sdk::Step step_;
  sdk::StringMap persona_;
  sdk::RawJSON state_;
};

}  // namespace testkit
