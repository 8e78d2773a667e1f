#include <algorithm>
#include <string_view>

#include "httpconfig/internal.h"
#include "sdk/encoding.h"
#include "sdk/event.h"

namespace httpconfig {

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

std::string_view PolicySeverity(std::string_view policy) {
  // The detection rules a pack may name; their severities are the SDK's.
  static constexpr std::string_view kAllowed[] = {"access.authentication", "access.interaction", "risk.download",
                                                  "risk.execution",        "risk.exploit",       "risk.disruption"};
  if (std::find(std::begin(kAllowed), std::end(kAllowed), policy) == std::end(kAllowed)) return {};
  static const std::vector<sdk::Rule> rules = sdk::Rules();
  for (const sdk::Rule& r : rules) {
    if (r.id == policy) return r.severity;
  }
  return {};
}

}  // namespace httpconfig
