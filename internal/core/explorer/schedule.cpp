// The automatic discovery schedule: once a minute, a discovery batch when one is due, else a
// service refresh of the devices due for one; each started through the scan runner, each committed
// when its job reports back.
#include <algorithm>
#include <chrono>
#include <set>

#include "base/ip.h"
#include "base/sync.h"
#include "base/strings.h"
#include "core/config/helpers.h"
#include "core/explorer/explorer.h"

namespace core {
namespace {

using namespace std::chrono_literals;

constexpr char kScheduleKey[] = "discovery-schedule-v1";
constexpr size_t kRefreshDevices = 64;
constexpr size_t kRefreshPorts = 600;
constexpr size_t kRefreshProbes = 4800;
constexpr auto kRetry = 5min;
constexpr auto kAttemptAge = 24h * 7;

// The stored form: the published record followed by the attempts.
struct PersistedSchedule {
  DiscoverySchedule schedule;
  template <class V>
  void Fields(V& v) {
    schedule.Fields(v);
    v("attempts", schedule.attempts);
  }
};

base::Duration Minutes(int64_t m) { return std::chrono::minutes(m); }

// A schedule for a network seen for the first time.
DiscoverySchedule Fresh(const std::string& network) {
  DiscoverySchedule s;
  s.networkId = network;
  return s;
}

}  // namespace

bool AutomaticAllowed(const std::vector<Network>& networks, const Config& cfg) {
  const auto bind = base::IPAddr::Parse(cfg.bindAddress);
  return bind && bind->IsPrivate() && cfg.onboarded && AssessNetwork(networks, cfg).allowed;
}

RefreshTargets AutomaticTargets(const std::vector<InventoryDevice>& devices, const std::vector<Network>& networks,
                                base::Time now, const Config& cfg, const DiscoverySchedule& schedule) {
  const DiscoveryPreferences prefs = EffectiveDiscovery(cfg);
  std::set<std::string> own;
  for (const Network& n : networks) own.insert(n.address);
  const std::string network = InventoryNetwork(cfg);
  const base::Time observedSince = now.Add(-2 * Minutes(prefs.intervalMinutes));
  std::map<std::string, const InventoryDevice*> latest;
  for (const InventoryDevice& d : devices) {
    if (d.addressReassigned || d.networkId != network || own.contains(d.ip) || d.lastObserved.Before(observedSince)) {
      continue;
    }
    auto [it, fresh] = latest.try_emplace(d.ip, &d);
    if (!fresh && d.lastObserved.After(it->second->lastObserved)) it->second = &d;
  }
  const explore::ScanScope scope = BuildScanScope(cfg, networks);
  auto attempted = [&](const InventoryDevice& d) {
    auto it = schedule.attempts.find(d.id);
    return it == schedule.attempts.end() ? base::Time() : it->second;
  };
  std::vector<const InventoryDevice*> due;
  for (const auto& [ip, d] : latest) {
    const base::Time last = std::max(d->lastInspection, attempted(*d));
    if (now.Sub(last) < std::chrono::hours(prefs.serviceHours)) continue;
    explore::Request probe{.target = d->ip, .mode = "ports", .portSet = "common", .timeoutMs = 800};
    if (!explore::Prepare(probe, scope)) continue;
    due.push_back(d);
  }
  std::sort(due.begin(), due.end(), [&](const InventoryDevice* a, const InventoryDevice* b) {
    const base::Time x = attempted(*a), y = attempted(*b);
    if (x != y) return x < y;
    return a->id < b->id;
  });
  RefreshTargets out;
  for (size_t i = 0; i < due.size() && i < kRefreshDevices; ++i) {
    out.ips.push_back(due[i]->ip);
    out.ids.push_back(due[i]->id);
  }
  return out;
}

base::Result<RefreshBatch> ServiceRefreshBatch(Store& store, const std::vector<std::string>& ips,
                                               const std::vector<std::string>& ids) {
  const auto common = explore::CommonPorts();
  std::set<int64_t> ports(common.begin(), common.end());
  RefreshBatch batch;
  VS_TRY(store.WithConnection([&](Conn& c) -> base::Status {
    for (size_t i = 0; i < ids.size() && i < ips.size(); ++i) {
      auto rows = c.QueryAll("SELECT port FROM inventory_services WHERE device=? ORDER BY port LIMIT ?", ids[i],
                             kServiceLimit);
      if (!rows) return std::unexpected(rows.error());
      std::vector<int64_t> fresh;
      for (const Row& row : *rows) {
        if (!ports.contains(row.Int(0))) fresh.push_back(row.Int(0));
      }
      const size_t union_ = ports.size() + fresh.size();
      const size_t hosts = batch.ids.size() + 1;
      if (union_ > kRefreshPorts || union_ * hosts > kRefreshProbes) break;
      ports.insert(fresh.begin(), fresh.end());
      batch.request.targets.push_back(ips[i]);
      batch.ids.push_back(ids[i]);
    }
    return {};
  }));
  std::vector<std::string> list;
  for (int64_t p : ports) list.push_back(std::to_string(p));
  batch.request.mode = "ports";
  batch.request.portSet = "custom";
  batch.request.ports = base::Join(list, ",");
  batch.request.banners = true;
  batch.request.timeoutMs = 800;
  return batch;
}

DiscoverySchedule Explorer::ScheduleState() {
  PersistedSchedule stored;
  if (!store_.Get(kScheduleKey, stored)) return {};
  return stored.schedule;
}

void Explorer::SaveSchedule(const DiscoverySchedule& schedule) { (void)store_.Set(kScheduleKey, PersistedSchedule{schedule}); }

void Explorer::PreferencesChanged(const DiscoveryPreferences& prefs, base::Time now) {
  std::lock_guard lock(scheduleMu_);
  DiscoverySchedule s = ScheduleState();
  s.nextDiscovery = s.lastDiscovery.Add(Minutes(prefs.intervalMinutes));
  if (s.lastDiscovery.IsZero() || s.nextDiscovery.Before(now)) s.nextDiscovery = now.Add(1min);
  s.nextPriority = s.nextDiscovery;
  const auto cfg = host_.CurrentConfig();
  if (StrategyFor(prefs, BuildScanScope(*cfg, Networks())).mode == "adaptive") s.nextDiscovery = now.Add(1min);
  s.pendingServices = prefs.enabled && prefs.services;
  SaveSchedule(s);
}

void Explorer::ScheduleTick(base::Time now) {
  std::lock_guard lock(scheduleMu_);
  const auto cfg = host_.CurrentConfig();
  const DiscoveryPreferences prefs = EffectiveDiscovery(*cfg);
  const std::vector<Network> networks = Networks();
  if (!prefs.enabled || !AutomaticAllowed(networks, *cfg) || AwaitingFirstScan(store_)) return;
  if (Busy()) return;
  DiscoverySchedule s = ScheduleState();
  const std::string network = InventoryNetwork(*cfg);
  if (s.networkId != network) {
    s = Fresh(network);
    s.nextDiscovery = now.Add(1min);
    SaveSchedule(s);
    return;
  }
  auto devices = DiscoveryDevices(store_, network);
  if (!devices) {
    s.error = "Could not read saved devices";
    SaveSchedule(s);
    return;
  }
  const explore::ScanScope scope = BuildScanScope(*cfg, networks);
  const DiscoveryStrategy strategy = StrategyFor(prefs, scope);

  if (now.Before(s.nextDiscovery)) {
    if (!prefs.services) return;
    const RefreshTargets due = AutomaticTargets(*devices, networks, now, *cfg, s);
    if (due.ids.empty()) {
      s.pendingServices = false;
      SaveSchedule(s);
      return;
    }
    auto batch = ServiceRefreshBatch(store_, due.ips, due.ids);
    base::Result<ScanJob> started = batch ? StartOrigin("automatic", batch->request) : std::unexpected(batch.error());
    if (!started) {
      s.error = started.error().Message();
    } else {
      s.error.clear();
      for (const std::string& id : batch->ids) s.attempts[id] = now;
      std::erase_if(s.attempts, [&](const auto& a) { return now.Sub(a.second) > kAttemptAge; });
    }
    SaveSchedule(s);
    return;
  }

  DiscoveryAdvance advance{.kind = "subnet", .cursor = s.sweepCursor, .knownCursor = s.knownCursor,
                           .localCursor = s.localCursor};
  std::vector<std::string> targets;
  const bool priority = strategy.mode == "observed" || (strategy.mode == "adaptive" && !now.Before(s.nextPriority));
  if (priority) {
    std::string gateway;
    for (const Network& n : networks) {
      if (!cfg->bindInterface.empty() && n.name == cfg->bindInterface && n.address == cfg->bindAddress) {
        gateway = n.gateway;
        break;
      }
    }
    PriorityBatch batch = PriorityDiscovery(*devices, network, gateway, scope, s.knownCursor, s.localCursor, now);
    targets = std::move(batch.targets);
    advance.knownCursor = batch.knownCursor;
    advance.localCursor = batch.localCursor;
    advance.kind = "priority";
  } else {
    SweepBatch batch = DiscoverySweep(s.sweepCursor, strategy.batchSize, scope);
    targets = std::move(batch.targets);
    advance.cursor = batch.next;
    if (strategy.mode == "adaptive") advance.kind = "sweep";
  }
  s.nextDiscovery = now.Add(Minutes(strategy.sweepMinutes));
  if (!targets.empty()) {
    explore::Request request{.targets = std::move(targets), .mode = "discovery", .timeoutMs = 800};
    auto started = StartOrigin("automatic", std::move(request));
    if (!started) {
      s.error = started.error().Message();
      s.nextDiscovery = now.Add(kRetry);
    } else {
      s.error.clear();
      advance.jobId = started->id;
      s.pending = advance;
    }
    SaveSchedule(s);
    return;
  }
  s.sweepCursor = advance.cursor;
  s.nextPriority = now.Add(Minutes(prefs.intervalMinutes));
  s.error.clear();
  SaveSchedule(s);
}

void Explorer::NoteCompleted(const ScanJob& job) {
  std::lock_guard lock(scheduleMu_);
  DiscoverySchedule s = ScheduleState();
  const auto cfg = host_.CurrentConfig();
  if (job.networkId != InventoryNetwork(*cfg)) return;
  if (s.networkId != job.networkId) s = Fresh(job.networkId);
  const DiscoveryPreferences prefs = EffectiveDiscovery(*cfg);
  const bool completed = job.state == "completed";
  if (s.pending && s.pending->jobId == job.id) {
    if (completed) {
      s.sweepCursor = s.pending->cursor;
      s.knownCursor = s.pending->knownCursor;
      s.localCursor = s.pending->localCursor;
      s.lastBatch = s.pending->kind;
      ++s.batchesCompleted;
      if (s.pending->kind == "priority") s.nextPriority = Now().Add(Minutes(prefs.intervalMinutes));
    } else {
      s.nextDiscovery = Now().Add(kRetry);
    }
    s.pending.reset();
  }
  if (completed) {
    if (job.request.mode == "discovery") {
      s.lastDiscovery = Now();
      if (job.origin != "automatic" &&
          StrategyFor(prefs, BuildScanScope(*cfg, Networks())).mode != "adaptive") {
        s.nextDiscovery = Now().Add(Minutes(prefs.intervalMinutes));
      }
      s.pendingServices = true;
    } else {
      s.lastServices = Now();
    }
  }
  SaveSchedule(s);
}

void Explorer::ExpectSchedule() {
  std::lock_guard lock(doneMu_);
  scheduleExpected_ = true;
}

void Explorer::PeriodicDiscovery(std::stop_token stop) {
  ScheduleTick(Now());
  while (base::SleepFor(stop, 60s)) ScheduleTick(Now());
  std::lock_guard lock(doneMu_);
  scheduleEnded_ = true;
  scheduleDone_.notify_all();
}

}  // namespace core
