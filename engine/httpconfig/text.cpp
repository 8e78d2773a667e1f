#include <algorithm>
#include <string_view>

#include "httpconfig/internal.h"
#include "sdk/event.h"

namespace httpconfig {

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
