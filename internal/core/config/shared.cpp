#include "core/config/shared.h"

#include <fmt/format.h>

namespace core {

std::map<std::string, sharedPlan> sharedPlans(const Config& cfg) {
  std::map<std::string, sharedPlan> plans;
  for (const auto& m : cfg.modules) {
    if (!m.routing) continue;
    for (const auto& ep : m.endpoints) {
      if (ep.transport != "tcp" && ep.transport != "tls") continue;
      const std::string key = fmt::format("shared/{}/{}/{}", ep.transport, ep.port, m.routing->group);
      auto [it, created] = plans.try_emplace(key);
      if (created) {
        it->second.key = key;
        it->second.endpoint = ep;
      }
      if (m.enabled) {
        it->second.modules.push_back(m);
      } else if (!m.routing->fallback) {
        it->second.blocked.push_back(m);
      }
    }
  }
  std::erase_if(plans, [](const auto& entry) { return entry.second.modules.empty(); });
  return plans;
}

base::Status validateSharedGroups(const Config& cfg) {
  for (const auto& [key, plan] : sharedPlans(cfg)) {
    const engineipc::Limits first = plan.modules.front().limits.Effective();
    for (const auto& m : plan.modules) {
      if (!(m.limits.Effective() == first)) {
        return base::Failf("shared decoys on port {} must use matching resource limits", plan.endpoint.port);
      }
    }
    std::vector<engineipc::Route> routes;
    for (const auto* members : {&plan.modules, &plan.blocked}) {
      for (const auto& m : *members) routes.push_back({.id = m.id, .match = *m.routing, .profile = {}});
    }
    if (auto st = engineipc::ValidateRoutes(routes); !st) {
      return base::Failf("port {}: {}", plan.endpoint.port, st.error().message());
    }
  }
  return {};
}

}  // namespace core
