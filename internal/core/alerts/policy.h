// The alert policy: the published rules, the order of the severities and the threshold test that
// decides what notifies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sdk/event.h"

namespace core {

// The published rule list: the alert policy's own three rules, then the detection rules in the
// engine SDK's order. A fresh list on every call.
std::vector<sdk::Rule> AlertRules();

// The service's order of the severity words: "info" 0, "low" 1, "medium" 2, "high" 3. Any other
// text, the empty one included, ranks kUnranked and never meets a threshold. (The engine SDK's
// classifier ranks info with low: sdk::SeverityRank.)
inline constexpr int kUnranked = -1;
int SeverityRank(std::string_view severity);

// "info", "low" and "high" stay; anything else, the empty text included, is "medium".
std::string NormalizeThreshold(std::string_view threshold);

// True when the severity is one of the four words and ranks at least as high as the
// normalised threshold.
bool MeetsAlertThreshold(std::string_view severity, std::string_view threshold);

}  // namespace core
