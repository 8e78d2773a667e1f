#include "core/config/shared.h"

#include <errno.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"

namespace core {

std::map<std::string, sharedPlan> SharedPlans(const Config& cfg) {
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

base::Status ValidateSharedGroups(const Config& cfg) {
  for (const auto& [key, plan] : SharedPlans(cfg)) {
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
      return base::Failf("port {}: {}", plan.endpoint.port, st.error().Message());
    }
  }
  return {};
}

void RecordExternalConflict(conflictTable* table, const std::string& transport, int64_t port, const base::Error& err,
                            const Config& cfg, const Module& m) {
  if (!table || err.Sys() != EADDRINUSE) return;
  const bool udp = transport == "udp";
  for (const Module& other : cfg.modules) {
    if (other.id == m.id || !other.enabled) continue;
    for (const Endpoint& e : other.endpoints) {
      if (e.port != port || (e.transport == "udp") != udp) continue;
      const bool fellow = !udp && m.routing && other.routing && m.routing->group == other.routing->group &&
                          m.routing->mode == other.routing->mode && e.transport == transport;
      if (!fellow) return;
    }
  }
  (*table)[m.id].push_back({transport, port});
}

int TurnOffConflictingDecoys(Config& cfg, const conflictTable& table) {
  int turned_off = 0;
  for (Module& m : cfg.modules) {
    const auto entries = table.find(m.id);
    if (!m.enabled || entries == table.end() || m.endpoints.empty()) continue;
    const auto& held = entries->second;
    const bool all_held = std::all_of(m.endpoints.begin(), m.endpoints.end(), [&held](const Endpoint& e) {
      return std::find(held.begin(), held.end(), e) != held.end();
    });
    if (!all_held) continue;
    std::vector<std::string> names;
    for (size_t i = 0; i < held.size() && i < 4; ++i) {
      names.push_back(fmt::format("{} {}", held[i].transport == "udp" ? "UDP" : "TCP", held[i].port));
    }
    std::string list = base::Join(names, ", ");
    if (held.size() > 4) list += fmt::format(" and {} more", held.size() - 4);
    m.enabled = false;
    m.autoDisabledReason = "Turned off automatically because another service is using " + list +
                           ". Change the port or stop that service, then enable this decoy to retry.";
    ++turned_off;
  }
  return turned_off;
}

}  // namespace core
