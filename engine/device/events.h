// The events and the closing answers every decoy of the device engine shares.
#pragma once

#include <string>
#include <string_view>

#include "sdk/abi.h"
#include "sdk/front.h"

namespace decoys {

inline constexpr size_t kMaxEvidence = 32768;

// Evidence as an event may carry it: valid UTF-8 (invalid bytes become U+FFFD, so the text
// cannot grow when it is written as JSON) and, when longer than 32,768 bytes, its first 32,750
// bytes, cut at a character boundary, followed by " [truncated]".
std::string CutEvidence(std::string_view evidence);

// An event for what happened, rated by its kind (the classifier with the remote-access flag off)
// rather than by a rule it names.
sdk::Event MakeEvent(std::string_view kind, std::string_view summary, std::string_view evidence,
                     std::string_view severity);

// An event that names its rule, with the evidence cut as above.
sdk::Event RuleEvent(std::string_view detection, std::string_view kind, std::string_view summary,
                     std::string_view evidence);

// The refusal: one "protocol-error" event with the evidence text, and the connection closes.
using sdk::Refusal;

// The answer to an oversized web request: a bodiless response with the status and reason, one
// "protocol-error" event naming the reason, and the connection closes.
sdk::Output LimitReply(int status, std::string_view reason);

}  // namespace decoys
