// The detection rules, the engine event and the classifier that rates an event.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sdk/wire.h"

namespace sdk {

struct Rule {
  std::string id;
  std::string severity;
  std::string label;
  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("severity", severity);
    v("label", label);
  }
};

// The 14 detection rules in the order the service shows them; a fresh copy on every call.
std::vector<Rule> Rules();
// True when id names one of the rules.
bool IsRule(std::string_view id);

// The classifier's order of the severity words: "info" and "low" 1, "medium" 2, "high" 3, so that
// an engine's "info" is no less than what its kind earns. Any other text, the empty one included,
// is no severity: it ranks kNoSeverity, below all four. The service's alert policy has an order
// of its own, in which info ranks below low (core::SeverityRank).
inline constexpr int kNoSeverity = 0;
int SeverityRank(std::string_view severity);

struct Event {
  std::string detection;
  std::string kind;
  std::string summary;
  std::string evidence;
  std::string severity;
  template <class V>
  void Fields(V& v) {
    v("detection", detection, kOmitEmpty);
    v("kind", kind);
    v("summary", summary);
    v("evidence", evidence);
    v("severity", severity);
  }
  bool operator==(const Event&) const = default;
};

// An event with the severity of the rule named by detection; the severity stays empty when the
// detection names no rule.
Event NewEvent(std::string_view detection, std::string_view kind, std::string_view summary,
               std::string_view evidence);

// The event with its final detection and severity. An engine cannot rate an event below what its
// kind earns; a remote-access decoy (remote shells and debugging) rates everything at least
// medium. An unknown detection comes back unchanged.
Event Classify(bool remote_access, Event e);

}  // namespace sdk
