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

std::shared_ptr<const routeGeneration> NewGeneration(const sharedPlan& plan) {
  auto g = std::make_shared<routeGeneration>();
  g->key = plan.key;
  g->modules = plan.modules;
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
  const bool moved = next.bindAddress != previous.bindAddress || next.bindInterface != previous.bindInterface ||
                     next.networkFingerprint != previous.networkFingerprint;
  for (auto it = instances_.begin(); it != instances_.end();) {
    if (it->second->Routes() && (!plans.contains(it->first) || !next.onboarded || !allowed || moved)) {
      it->second->Stop();
      it = instances_.erase(it);
    } else {
      ++it;
    }
  }
}

void Service::ReconcileShared(bool allowed, conflictTable* conflicts, const core::Config& next) {
  if (!next.onboarded || !allowed) return;
  struct Tally {
    size_t listeners = 0;
    std::vector<std::string> failures;
  };
  std::map<std::string, Tally> tallies;
  for (const Module& m : next.modules) {
    if (!m.enabled || !m.routing) continue;
    Tally& t = tallies[m.id];
    if (auto it = instances_.find(m.id); it != instances_.end() && !it->second->Routes()) {
      t.listeners = it->second->ListenerCount();
      t.failures = it->second->failures;
    } else if (auto failed = plain_failures_.find(m.id); failed != plain_failures_.end()) {
      // Plain endpoints that all failed stay visible beside the shared ones.
      t.failures = failed->second;
    }
  }

  for (auto& [key, plan] : SharedPlans(next)) {
    const int64_t port = plan.endpoint.port;
    auto existing = instances_.find(key);
    if (plan.modules.empty()) {
      if (existing != instances_.end()) {
        existing->second->Stop();
        instances_.erase(existing);
      }
      continue;
    }

    std::string problem;
    int64_t total = 0;
    for (const Module& m : plan.modules) {
      auto st = base::Stat(m.engineFile);
      if (m.engineFile.empty() || !st || !S_ISREG(st->st_mode)) {
        problem = "Shared decoy engine is unavailable";
        break;
      }
      total += st->st_size;
      if (total > static_cast<int64_t>(engineipc::kMaxArtifactsTotal)) {
        problem = "Shared engine artifacts exceed the 32 MiB limit";
        break;
      }
      base::Status valid = VerifyPreservedEngine(store_.Dir(), m.engineFile);
      if (valid) valid = host_->ValidateLimits(m.engineFile, m.limits);
      if (!valid) {
        problem = "Shared decoy engine is unavailable: " + valid.error().Message();
        break;
      }
    }

    if (!problem.empty()) {
      // A listener whose members' engines fail keeps its old route set, unless that set serves a
      // decoy that has left the group.
      if (existing != instances_.end()) {
        bool stale = false;
        for (const Module& m : existing->second->Routes()->modules) stale |= !Holds(plan.modules, m.id);
        if (stale) {
          existing->second->Stop();
          instances_.erase(existing);
        }
      }
    } else {
      auto generation = NewGeneration(plan);
      if (existing != instances_.end()) {
        Module routing = *existing->second->GetModule();
        routing.limits = plan.modules.front().limits;
        existing->second->SetModule(std::move(routing));
        existing->second->UpdateRoutes(std::move(generation));
      } else if (auto listener = ListenTCP(ListenerAddress(next.bindAddress, port), store_.Dir()); !listener) {
        log_.Record("listener.failed", {.port = port});
        problem = FriendlyBind(listener.error());
        for (const Module& m : plan.modules) {
          RecordExternalConflict(conflicts, plan.endpoint.transport, port, listener.error(), next, m);
        }
      } else {
        auto instance = std::make_shared<Instance>(RoutingModule(plan.modules.front().limits));
        instance->UpdateRoutes(std::move(generation));
        std::weak_ptr<Instance> weak = instance;
        const std::string transport = plan.endpoint.transport;
        instance->AddListener(std::move(*listener),
                              [this, weak, transport](int fd) { AcceptTransport(weak, fd, transport); });
        instances_[key] = std::move(instance);
      }
    }

    if (auto running = instances_.find(key); running != instances_.end()) {
      for (const Module& m : running->second->Routes()->modules) {
        if (auto t = tallies.find(m.id); t != tallies.end()) ++t->second.listeners;
      }
    }
    if (!problem.empty()) {
      for (const Module& m : plan.modules) tallies[m.id].failures.push_back(fmt::format("Port {}: {}", port, problem));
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
  config_ = copy;
  for (const Module& m : copy.modules) {
    if (m.enabled) continue;
    if (auto it = instances_.find(m.id); it != instances_.end() && !it->second->Routes()) {
      it->second->Stop();
      instances_.erase(it);
    }
    status_[m.id] = "disabled";
    details_[m.id] = m.autoDisabledReason;
  }
  StopObsoleteShared(allowed, copy, cfg);
  ReconcileShared(allowed, nullptr, copy);
  Broadcast("config");
}

}  // namespace core
