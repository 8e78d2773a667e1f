// Shared listeners: one listener per shared plan, whose route generation tells the worker which
// decoys it may route to; and decoys turned off because another program holds their ports.
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "core/ipc/ipc.h"
#include "core/modules/bundled.h"
#include "core/service/service.h"
#include "engineipc/frame.h"

namespace core {
namespace {

// The module a shared listener's sessions start with, until the worker reports the route.
Module RoutingModule(const engineipc::Limits& limits) {
  Module m;
  m.id = "@routing";
  m.name = "Shared decoy listener";
  m.engine = "wasm";
  m.limits = limits;
  return m;
}

// The members' copies name their engine files, which the worker of a session is booted with.
std::shared_ptr<const routeGeneration> NewGeneration(const sharedPlan& plan, const std::string& data_dir) {
  auto g = std::make_shared<routeGeneration>();
  g->key = plan.key;
  g->modules = plan.modules;
  for (Module& m : g->modules) m.engineFile = ProfileEngineFile(data_dir, m);
  for (const Module& m : plan.blocked) g->blocked.push_back({.id = m.id, .match = *m.routing, .profile = {}});
  return g;
}

bool Holds(const std::vector<Module>& modules, const std::string& id) {
  for (const Module& m : modules) {
    if (m.id == id) return true;
  }
  return false;
}

}  // namespace

void Service::StopObsoleteShared(bool allowed, const core::Config& next, const core::Config& previous) {
  const auto plans = SharedPlans(next);
  const bool may_stay = next.onboarded && allowed && SameListenerPlace(next, previous);
  for (auto it = shared_.begin(); it != shared_.end();) {
    if (may_stay && plans.contains(it->first)) {
      ++it;
    } else {
      it->second->Stop();
      it = shared_.erase(it);
    }
  }
}

void Service::ReconcileShared(bool allowed, conflictTable* conflicts, const core::Config& next) {
  if (!next.onboarded || !allowed) return;
  // Per routed decoy: the listeners that serve it and the failures of its endpoints, starting
  // with those of its plain listeners.
  struct Tally {
    size_t listeners = 0;
    std::vector<std::string> failures;
  };
  std::map<std::string, Tally> tallies;
  for (const Module& m : next.modules) {
    if (!m.enabled || !m.routing) continue;
    Tally& t = tallies[m.id];
    if (auto it = plain_.find(m.id); it != plain_.end()) {
      t.listeners = it->second->ListenerCount();
      t.failures = it->second->failures;
    } else if (auto failed = plain_failures_.find(m.id); failed != plain_failures_.end()) {
      t.failures = failed->second;
    }
  }

  for (const auto& [key, plan] : SharedPlans(next)) {
    const std::string problem = ReconcilePlan(plan, conflicts, next);
    if (auto running = shared_.find(key); running != shared_.end()) {
      for (const Module& m : running->second->Routes()->modules) {
        if (auto t = tallies.find(m.id); t != tallies.end()) ++t->second.listeners;
      }
    }
    if (problem.empty()) continue;
    for (const Module& m : plan.modules) {
      tallies[m.id].failures.push_back(fmt::format("Port {}: {}", plan.endpoint.port, problem));
    }
  }

  for (const auto& [id, t] : tallies) {
    details_[id] = base::Join(t.failures, "; ");
    if (t.listeners == 0) {
      status_[id] = "needs-attention";
    } else {
      status_[id] = t.failures.empty() ? "running" : "limited";
    }
  }
}

std::string Service::ReconcilePlan(const sharedPlan& plan, conflictTable* conflicts, const core::Config& next) {
  auto existing = shared_.find(plan.key);
  if (std::string problem = CheckSharedEngines(plan); !problem.empty()) {
    // A listener whose members' engines fail keeps its old route set, unless that set serves a
    // decoy that has left the group.
    if (existing != shared_.end()) {
      bool stale = false;
      for (const Module& m : existing->second->Routes()->modules) stale |= !Holds(plan.modules, m.id);
      if (stale) {
        existing->second->Stop();
        shared_.erase(existing);
      }
    }
    return problem;
  }
  auto generation = NewGeneration(plan, store_.Dir());
  if (existing != shared_.end()) {
    Module routing = *existing->second->GetModule();
    routing.limits = plan.modules.front().limits;
    existing->second->SetModule(std::move(routing));
    existing->second->UpdateRoutes(std::move(generation));
    return "";
  }
  const int64_t port = plan.endpoint.port;
  auto listener = ListenTCP(ListenerAddress(next.bindAddress, port), store_.Dir());
  if (!listener) {
    log_.Record("listener.failed", {.port = port});
    for (const Module& m : plan.modules) {
      RecordExternalConflict(conflicts, plan.endpoint.transport, port, listener.error(), next, m);
    }
    return FriendlyBind(listener.error());
  }
  auto instance = std::make_shared<Instance>(RoutingModule(plan.modules.front().limits));
  instance->UpdateRoutes(std::move(generation));
  AddAcceptTask(instance, std::move(*listener), plan.endpoint.transport);
  shared_[plan.key] = std::move(instance);
  return "";
}

std::string Service::CheckSharedEngines(const sharedPlan& plan) {
  int64_t total = 0;
  for (const Module& m : plan.modules) {
    const std::string engine = ProfileEngineFile(store_.Dir(), m);
    auto st = base::Stat(engine);
    if (engine.empty() || !st || !S_ISREG(st->st_mode)) return "Shared decoy engine is unavailable";
    total += st->st_size;
    if (total > static_cast<int64_t>(engineipc::kMaxArtifactsTotal)) {
      return "Shared engine artifacts exceed the 32 MiB limit";
    }
    if (base::Status valid = ValidateEngine(m); !valid) {
      return "Shared decoy engine is unavailable: " + valid.error().Message();
    }
  }
  return "";
}

void Service::DisableConflictingDecoys(const conflictTable& conflicts, bool allowed, const core::Config& cfg) {
  if (conflicts.empty()) return;
  core::Config copy = cfg;
  const int turned_off = TurnOffConflictingDecoys(copy, conflicts);
  if (turned_off == 0) return;
  copy.revision += 1;
  if (!store_.Set("config", copy)) {
    log_.Record("listener.disable-save-failed");
    return;
  }
  log_.Record("listener.auto-disabled", {.count = turned_off});
  config_.store(std::make_shared<const core::Config>(copy));
  for (const Module& m : copy.modules) {
    if (m.enabled) continue;
    if (auto it = plain_.find(m.id); it != plain_.end()) {
      it->second->Stop();
      plain_.erase(it);
    }
    status_[m.id] = "disabled";
    details_[m.id] = m.autoDisabledReason;
  }
  StopObsoleteShared(allowed, copy, cfg);
  ReconcileShared(allowed, nullptr, copy);
  Broadcast("config");
}

}  // namespace core
