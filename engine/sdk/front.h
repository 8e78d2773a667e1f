// The front every engine call passes before the engine's own protocol: the interface version,
// the self-test call, and the session state of the previous call, bounded and decoded the same
// way in every engine. A call the front refuses ends the session with one "protocol-error" event;
// an engine names its own refusal and reason texts, may narrow the state bound, and adds checks
// of its own after the front.
//
//   sdk::Output Step(const sdk::Input& in) {
//     State st;
//     if (std::optional<sdk::Output> answer = sdk::Resume(in, st, kFront)) return std::move(*answer);
//     ...
//   }
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "sdk/abi.h"
#include "sdk/event.h"
#include "sdk/json.h"
#include "sdk/json_stream.h"

namespace sdk {

// The largest session state an engine may return, and so the largest a worker hands back.
inline constexpr size_t kMaxSessionState = 65536;

// Builds the Output that refuses a call and ends the session, for a reason text.
using Refuse = Output (*)(std::string_view reason);

// The refusal of an engine whose protocol has none of its own: one "protocol-error" event rated
// protocol.unsupported, "The device sent an unsupported or oversized request", with the reason as
// evidence; no data, no state, and the session closes.
Output Refusal(std::string_view reason);
// The refusal's event alone.
Event RefusalEvent(std::string_view reason);

// How an engine's front refuses, and the state text it accepts.
struct Front {
  Refuse refuse = Refusal;
  std::string_view unsupportedABI = "Unsupported engine interface";
  // A state that is not a JSON object of the engine's state record.
  std::string_view invalidState = "Invalid session state";
  // A state text longer than maxState bytes.
  std::string_view oversizedState = "Invalid session state";
  size_t maxState = kMaxSessionState;
};

// Resumes the session of one call into st. Returns the Output that answers the call without the
// engine: the refusal of an Input of another ABI version, of a state over the bound, or of one
// that does not decode strictly into State; an empty Output for kind "test". Returns nullopt when
// the engine is to serve the call with st: the decoded state, or State's defaults when the call
// brings none (empty or null).
//
// An engine with a state form of its own passes decode, which reads a state text that is neither
// empty nor over the bound into st, false for one it refuses as invalid.
template <class State, class Decode>
std::optional<Output> Resume(const Input& in, State& st, const Front& front, Decode&& decode) {
  if (in.abi != kABIVersion) return front.refuse(front.unsupportedABI);
  if (in.kind == kCallTest) return Output{};
  if (in.state.size() > front.maxState) return front.refuse(front.oversizedState);
  if (!in.state.empty() && !decode(std::string_view(in.state), st)) return front.refuse(front.invalidState);
  return std::nullopt;
}

template <class State>
std::optional<Output> Resume(const Input& in, State& st, const Front& front = {}) {
  return Resume(in, st, front, [](std::string_view text, State& s) { return json::DecodeStream(text, s, /*strict=*/true); });
}

// The state record of an engine that keeps none: only an empty object decodes into it.
struct NoState {
  template <class V>
  void Fields(V&) {}
};

// Resume for an engine that keeps no state between calls.
inline std::optional<Output> Resume(const Input& in, const Front& front = {}) {
  NoState none;
  return Resume(in, none, front);
}

}  // namespace sdk
