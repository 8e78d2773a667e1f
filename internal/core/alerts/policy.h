// The alert policy: the published rules and the threshold test that decides what notifies.
// Severities are ordered by sdk::SeverityRank.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sdk/event.h"

namespace core {

// The published rule list: the alert policy's own three rules, then the detection rules in the
// engine SDK's order. A fresh list on every call.
std::vector<sdk::Rule> AlertRules();

// "info", "low" and "high" stay; anything else, the empty text included, is "medium".
std::string NormalizeThreshold(std::string_view threshold);

// True when the severity is one of the four words and ranks at least as high as the
// normalised threshold.
bool MeetsAlertThreshold(std::string_view severity, std::string_view threshold);

}  // namespace core
