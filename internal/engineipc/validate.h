// The rules both sides apply to what an engine produces. Each check returns the first failure
// with its fixed message.
#pragma once

#include <string_view>

#include "base/error.h"
#include "sdk/abi.h"
#include "sdk/event.h"

namespace engineipc {

inline constexpr size_t kMaxSummary = 512;
inline constexpr size_t kMaxEvidence = 32768;
inline constexpr size_t kMaxSimulation = 16384;
inline constexpr size_t kMaxOutputFrames = 4;
inline constexpr int64_t kMaxFrameDelayMs = 100;
inline constexpr int64_t kMaxTotalDelayMs = 250;
inline constexpr size_t kMaxOutputBytes = 65536;  // data plus frames, and state
inline constexpr size_t kMaxOutputEvents = sdk::kMaxOutputEvents;
inline constexpr size_t kMaxPassivePayload = 16384;

// "unknown engine detection rule", "risk detections require supporting evidence", "invalid
// engine event fields" (kind, summary 1-512 bytes, evidence at most 32,768 bytes) or "invalid
// engine event severity".
base::Status ValidateEvent(std::string_view detection, std::string_view kind, std::string_view summary,
                           std::string_view evidence, std::string_view severity);
base::Status ValidateEvent(const sdk::Event& e);

// Empty, or a JSON object of at most 16,384 bytes: else "invalid or oversized simulation state".
base::Status ValidateSimulation(std::string_view raw);

// The passive request, the frames and their budget, the simulation state, the output's sizes and
// each event, in this order.
base::Status ValidateOutput(const sdk::Output& out);

}  // namespace engineipc
