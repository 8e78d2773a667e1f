// Bringing the decoy listeners in line with a configuration: the plain listeners of each decoy's
// own endpoints here, the shared listeners in shared.cpp.
#include <algorithm>

#include <fmt/format.h>

#include "base/ip.h"
#include "base/net.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/config/catalog.h"
#include "core/config/packages.h"
#include "core/ipc/ipc.h"
#include "core/modules/bundled.h"
#include "core/service/service.h"

namespace core {
namespace {

// A module's endpoints that a plain listener serves: all of them without routing; with routing
// the ones that are neither TCP nor TLS (those share a listener).
std::vector<Endpoint> PlainEndpoints(const Module& m) {
  if (!m.routing) return m.endpoints;
  std::vector<Endpoint> out;
  for (const Endpoint& e : m.endpoints) {
    if (e.transport != "tcp" && e.transport != "tls") out.push_back(e);
  }
  return out;
}

// Whether the decoy listens for its discovery group too: its engine has one and the decoy is on
// an IPv4 network beside other devices, not on this computer's loopback.
bool ListensForDiscovery(const Module& m, const std::string& bind_address) {
  const auto address = base::IPAddr::Parse(bind_address);
  return !DiscoveryGroup(m).empty() && address && address->Is4() && !address->IsLoopback();
}

}  // namespace

void Service::Reconcile(core::Config cfg) {
  NormalizeEngines(cfg);
  if (ctx_.stop_requested()) return;
  const NetworkGuard guard = AssessNetwork(Networks(), cfg);
  // The configuration in force is what apply, module installs and the automatic turning-off of
  // conflicting decoys save: its built-in profiles keep an empty engine file, and each running
  // copy of a module finds its engine in this data directory.
  const auto next = std::make_shared<const core::Config>(std::move(cfg));
  std::unique_lock lock(mu_);
  const std::shared_ptr<const core::Config> previous = config_.exchange(next);
  conflictTable conflicts;
  StopObsoleteShared(guard.allowed, *next, *previous);
  StopObsoletePlain(guard.allowed, *next, *previous);
  // A worker being started (one is booted ahead whenever the decoys change) holds copies of the
  // listeners just closed until its program runs.
  base::WaitForProcessStarts();
  ReconcilePlain(guard, conflicts, *next);
  ReconcileShared(guard.allowed, &conflicts, *next);
  DisableConflictingDecoys(conflicts, guard.allowed, *next);
  KeepWorkersAhead(*config_.load());
}

void Service::KeepWorkersAhead(const core::Config& cfg) {
  if (!host_) return;
  // The decoys running on listeners of their own that take connections, in the configuration's
  // order, then the shared listeners' route sets.
  std::vector<EngineHost::AheadDecoy> decoys;
  for (const Module& m : cfg.modules) {
    const auto running = plain_.find(m.id);
    if (running == plain_.end() || running->second->Stopped()) continue;
    const std::shared_ptr<const Module> served = running->second->GetModule();
    const std::vector<Endpoint> endpoints = PlainEndpoints(*served);
    const bool connections =
        std::any_of(endpoints.begin(), endpoints.end(), [](const Endpoint& e) { return e.transport != "udp"; });
    const std::string engine = ProfileEngineFile(store_.Dir(), *served);
    if (served->engine != "wasm" || engine.empty() || !connections) continue;
    decoys.push_back({served->id, {engine}, false, served->limits});
  }
  for (const auto& [key, instance] : shared_) {
    const std::shared_ptr<const routeGeneration> routes = instance->Routes();
    if (!routes || routes->modules.empty() || instance->Stopped()) continue;
    EngineHost::AheadDecoy d{routes->key, {}, true, routes->modules.front().limits};
    for (const Module& m : routes->modules) d.engineFiles.push_back(m.engineFile);
    decoys.push_back(std::move(d));
  }
  host_->KeepAhead(std::move(decoys));
}

void Service::StopObsoletePlain(bool allowed, const core::Config& next, const core::Config& previous) {
  const bool may_stay = next.onboarded && allowed && SameListenerPlace(next, previous);
  for (auto it = plain_.begin(); it != plain_.end();) {
    const Module* m = nullptr;
    for (const Module& candidate : next.modules) {
      if (candidate.id == it->first) m = &candidate;
    }
    if (may_stay && m && m->enabled && PlainEndpoints(*it->second->GetModule()) == PlainEndpoints(*m)) {
      it->second->SetModule(*m);
      ++it;
    } else {
      it->second->Stop();
      it = plain_.erase(it);
    }
  }
}

void Service::ReconcilePlain(const NetworkGuard& guard, conflictTable& conflicts, const core::Config& next) {
  status_.clear();
  details_.clear();
  plain_failures_.clear();
  for (const Module& m : next.modules) {
    std::string& status = status_[m.id];
    std::string& detail = details_[m.id];
    status = "disabled";
    detail.clear();
    if (!m.enabled) {
      detail = m.autoDisabledReason;
    } else if (!next.onboarded) {
      status = "paused";
      detail = "Complete setup to start monitoring";
    } else if (!guard.allowed) {
      status = "paused";
      detail = guard.title;
    } else if (auto it = plain_.find(m.id); it != plain_.end()) {
      status = it->second->failures.empty() ? "running" : "limited";
      detail = base::Join(it->second->failures, "; ");
    } else {
      StartPlain(m, next, conflicts, status, detail);
    }
  }
}

void Service::StartPlain(const Module& m, const core::Config& next, conflictTable& conflicts, std::string& status,
                         std::string& detail) {
  const std::vector<Endpoint> plain = PlainEndpoints(m);
  // A routed decoy with only TCP and TLS endpoints is served by shared listeners alone, which
  // set its status.
  if (m.routing && plain.empty()) return;
  if (m.engine == "wasm") {
    if (base::Status valid = ValidateEngine(m); !valid) {
      log_.Record("engine.unavailable");
      status = "needs-attention";
      detail = "Engine unavailable: " + valid.error().Message();
      return;
    }
  }
  auto instance = std::make_shared<Instance>(m);
  for (const Endpoint& e : plain) {
    const std::string address = ListenerAddress(next.bindAddress, e.port);
    const bool udp = e.transport == "udp";
    auto listener = udp ? ListenUDP(address, store_.Dir()) : ListenTCP(address, store_.Dir());
    if (!listener) {
      log_.Record("listener.failed", {.port = e.port});
      RecordExternalConflict(&conflicts, e.transport, e.port, listener.error(), next, m);
      instance->failures.push_back(fmt::format("Port {}: {}", e.port, FriendlyBind(listener.error())));
    } else if (udp) {
      Instance* raw = instance.get();
      const int answer = listener->get();
      instance->AddListener(std::move(*listener), [this, raw](int fd) { ServeUdp(*raw, fd, fd); });
      if (ListensForDiscovery(m, next.bindAddress)) {
        // Bound to the decoy's address, the socket above never gets the group's datagrams.
        auto joined = base::ListenGroup(DiscoveryGroup(m), next.bindAddress, static_cast<int>(e.port));
        if (joined) {
          instance->AddListener(std::move(*joined), [this, raw, answer](int fd) { ServeUdp(*raw, fd, answer); });
        } else {
          log_.Record("listener.failed", {.port = e.port});
          instance->failures.push_back(fmt::format("Port {}: {}", e.port, FriendlyBind(joined.error())));
        }
      }
    } else {
      AddAcceptTask(instance, std::move(*listener), e.transport);
    }
  }
  detail = base::Join(instance->failures, "; ");
  if (instance->ListenerCount() == 0) {
    status = "needs-attention";
    if (m.routing) plain_failures_[m.id] = instance->failures;
    return;
  }
  status = instance->failures.empty() ? "running" : "limited";
  plain_[m.id] = std::move(instance);
}

base::Status Service::ValidateEngine(const Module& m) {
  const std::string engine = ProfileEngineFile(store_.Dir(), m);
  if (engine.empty()) return base::Fail("engine file is missing");
  VS_TRY(VerifyPreservedEngine(store_.Dir(), engine));
  return host_->ValidateLimits(engine, m.limits);
}

void Service::RetryFailedListeners() {
  std::lock_guard change(change_);
  {
    std::unique_lock lock(mu_);
    for (auto it = plain_.begin(); it != plain_.end();) {
      if (it->second->failures.empty()) {
        ++it;
        continue;
      }
      it->second->Stop();
      it = plain_.erase(it);
    }
  }
  Reconcile(*Config());
}

}  // namespace core
