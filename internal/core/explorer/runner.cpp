// One scan job from its first probe to its final save.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <semaphore>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/sync.h"
#include "core/config/helpers.h"
#include "core/config/redact.h"
#include "core/explorer/explorer.h"
#include "core/inventory/dns.h"
#include "core/notify/notify.h"
#include "core/scan/scan.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kResultQueue = 32;
constexpr int64_t kOpenPortLimit = 4096;
constexpr auto kJobLimit = 2h;
constexpr auto kLookupTime = 500ms;
constexpr size_t kNameBytes = 253;

constexpr char kPaused[] = "Automatic discovery paused; partial results retained";
constexpr char kChanged[] = "Network or monitoring settings changed; partial results retained";
constexpr char kOpenLimit[] = "Open-port result limit reached; narrow the scan to continue";
constexpr char kTimeLimit[] = "Two-hour scan limit reached; partial results retained";
constexpr char kSaveFailed[] = "Could not save scan results; check available disk space";

// The results between the prober's workers and the runner; the producer waits for room.
class ResultQueue {
 public:
  // False when the job's stop came first.
  bool Push(std::stop_token stop, explore::Result r) {
    std::unique_lock lock(mu_);
    if (!room_.wait(lock, stop, [&] { return items_.size() < kResultQueue; })) return false;
    items_.push_back(std::move(r));
    ready_.notify_one();
    return true;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
  }
  enum class Got { kResult, kTimeout, kClosed };
  Got PopUntil(Clock::time_point until, explore::Result& out) {
    std::unique_lock lock(mu_);
    if (!ready_.wait_until(lock, until, [&] { return closed_ || !items_.empty(); })) return Got::kTimeout;
    if (items_.empty()) return Got::kClosed;
    out = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return Got::kResult;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any ready_, room_;
  std::deque<explore::Result> items_;
  bool closed_ = false;
};

void ApplyIdentity(ScanHost& host, const ObservedIdentity& id, base::Time now) {
  host.mac = id.mac;
  host.name = id.name;
  host.vendor = id.vendor;
  if (!id.mac.empty()) host.identityAt = now;
}

}  // namespace

// The state of the running job that only its task touches.
struct Explorer::Job {
  Explorer& explorer;
  ScanJob record;
  std::shared_ptr<const Config> cfg;
  std::map<std::string, ScanHost> hosts;
  std::set<std::string> dirty;
  // A host answered since the last save whose MAC the neighbour table held no entry for when the
  // table was last read.
  bool unidentified = false;

  // Saves the job with the hosts changed since the last save.
  void Save() {
    // The kernel learnt the MAC of a host that answered when it sent the probe; read at once, the
    // table gives the device its identity from its first save rather than at the end of the scan.
    if (unidentified) {
      explorer.host_.RefreshNeighbors();
      unidentified = false;
    }
    for (const std::string& ip : dirty) {
      ScanHost& h = hosts[ip];
      if (!h.mac.empty() || !h.reachable) continue;
      const ObservedIdentity id = explorer.host_.Identity(ip);
      if (!id.mac.empty()) ApplyIdentity(h, id, Now());
    }
    std::map<std::string, ScanHost> changed;
    for (const std::string& ip : dirty) changed.emplace(ip, hosts[ip]);
    const auto current = explorer.host_.CurrentConfig();
    auto incidents = SaveScanAlerts(explorer.store_, &changed, record, current->secretCapture == "retain");
    if (!incidents) {
      explorer.Cancel(kSaveFailed);
      return;
    }
    for (const Incident& incident : *incidents) QueueNotifications(explorer.store_, *current, incident);
    if (!incidents->empty()) explorer.host_.Broadcast("event");
    for (const std::string& ip : dirty) hosts[ip].probes.clear();
    dirty.clear();
  }

  void Take(const explore::Result& in) {
    if (in.state == "cancelled") return;
    explore::Result r = in;
    r.at = Now();
    ++record.completed;
    auto [it, fresh] = hosts.try_emplace(r.ip);
    ScanHost& h = it->second;
    if (fresh) {
      h.ip = r.ip;
      ApplyIdentity(h, explorer.host_.Identity(r.ip), r.at);
    }
    dirty.insert(r.ip);
    ++h.checked;
    h.checkedAt = r.at;
    if (r.port > 0) h.probes.push_back(r);
    if (r.state == "open" || r.state == "closed" || r.state == "reachable") {
      h.seenAt = r.at;
      if (!h.reachable) {
        h.reachable = true;
        h.method = r.method;
        h.latencyMs = r.latencyMs;
        ApplyIdentity(h, explorer.host_.Identity(r.ip), r.at);
        if (h.mac.empty()) unidentified = true;
        ++record.reachable;
      }
    }
    if (r.state == "open") {
      if (record.openPorts >= kOpenPortLimit) {
        explorer.Cancel(kOpenLimit);
      } else {
        h.ports.push_back(r);
        ++record.openPorts;
      }
    } else if (r.state == "error") {
      ++h.errors;
      ++record.errors;
    } else if (r.state == "closed") {
      ++h.closed;
    } else if (r.state == "excluded") {
      ++h.excluded;
      ++record.excluded;
    } else if (r.state == "no-response") {
      ++h.noResponse;
    }
    if (record.request.mode == "discovery") h.note = r.note;
  }

  // Reverse lookups for the reachable hosts still without a name, at most 8 at a time.
  void NameHosts(std::stop_token stop) {
    std::counting_semaphore<8> slots(8);
    std::vector<std::thread> lookups;
    for (auto& [ip, h] : hosts) {
      if (!h.reachable || !h.name.empty()) continue;
      // Waiting for a slot ends with the job.
      bool slot = slots.try_acquire_for(50ms);
      while (!slot && !stop.stop_requested()) slot = slots.try_acquire_for(50ms);
      if (!slot) break;
      lookups.emplace_back([&slots, &h] {
        const std::string name = ReverseName(h.ip, kLookupTime);
        if (!name.empty()) h.name = base::FirstBytes(Redact(name), kNameBytes);
        slots.release();
      });
    }
    for (std::thread& t : lookups) t.join();
  }
};

void Explorer::Run(explore::Plan plan, ScanJob record, std::stop_source cancel, std::shared_ptr<const Config> cfg) {
  const std::stop_token stop = cancel.get_token();
  // The service's end stops the job with its own cause.
  std::stop_callback serviceEnded(host_.Context(), [this] { Cancel("Background service stopped"); });
  std::jthread watchdog([this, stop, scan = record, cfg](std::stop_token self) { Watch(stop, self, scan, cfg); });
  host_.RefreshNeighbors();

  const bool automatic = record.origin == "automatic";
  int64_t rate = 200;
  plan.workers = 0;
  if (automatic) {
    const DiscoveryStrategy strategy = StrategyFor(EffectiveDiscovery(*cfg), BuildScanScope(*cfg, Networks()));
    if (plan.request.mode == "discovery") {
      plan.workers = strategy.mode == "subnet" ? 8 : 4;
      rate = strategy.probesPerSecond;
    } else {
      plan.workers = 8;
      rate = 40;
    }
  }
  explore::NetworkProber prober;
  prober.source = plan.source;
  prober.timeout = std::chrono::milliseconds(plan.request.timeoutMs);
  prober.banners = plan.request.banners;
  prober.includeLocalDecoys = plan.request.includeLocalDecoys;
  prober.skip = [this](const std::string& ip, int port) { return host_.OwnedDecoy(ip, port); };
  prober.redact = [](std::string_view text) { return Redact(text); };
  prober.pace = std::make_shared<explore::Pace>(std::chrono::nanoseconds(1'000'000'000 / std::max<int64_t>(rate, 1)));

  Job job{.explorer = *this, .record = std::move(record), .cfg = cfg};
  ResultQueue results;
  std::thread producer([&] {
    explore::Run(
        stop, prober, [&](explore::Result r) { (void)results.Push(stop, std::move(r)); }, plan);
    results.Close();
  });
  const Clock::time_point limit = Clock::now() + kJobLimit;
  Clock::time_point tick = Clock::now() + 1s;
  for (explore::Result r;;) {
    const auto got = results.PopUntil(std::min(tick, limit), r);
    if (got == ResultQueue::Got::kClosed) break;
    if (got == ResultQueue::Got::kResult) job.Take(r);
    if (Clock::now() >= limit) Cancel(kTimeLimit);
    if (Clock::now() >= tick) {
      job.Save();
      tick = Clock::now() + 1s;
    }
  }
  producer.join();

  if (!stop.stop_requested()) {
    job.record.phase = "Identifying devices";
    job.Save();
    host_.RefreshNeighbors();
    for (auto& [ip, h] : job.hosts) {
      if (!h.reachable) continue;
      const ObservedIdentity id = host_.Identity(ip);
      if (!id.mac.empty()) ApplyIdentity(h, id, Now());
    }
    job.NameHosts(stop);
  }

  for (auto& [ip, h] : job.hosts) {
    std::sort(h.ports.begin(), h.ports.end(),
              [](const explore::Result& a, const explore::Result& b) { return a.port < b.port; });
    job.dirty.insert(ip);
    if (h.reachable) store_.ObserveDevice(h.ip, h.mac, h.name, h.vendor);
  }
  ScanJob& final = job.record;
  final.finished = Now();
  final.state = "completed";
  final.phase = "Complete";
  if (stop.stop_requested()) {
    final.state = "interrupted";
    final.phase = "Stopped";
    final.message = Cause();
    if (final.message == "Cancelled by you") final.state = "cancelled";
  }
  if (final.errors > 0 && final.message.empty()) {
    final.message = fmt::format("{} probes could not be sent or completed", final.errors);
  }
  job.Save();
  const auto current = host_.CurrentConfig();
  PruneScans(store_, current->retentionDays);
  PruneInventory(store_, current->retentionDays);
  NoteCompleted(final);
  log_.Record("scan." + final.state, {.count = final.targets,
                                      .errors = final.errors,
                                      .durationMs = Now().Sub(final.started).count() / 1'000'000});
  host_.Broadcast("explore");
  watchdog.request_stop();
}

void Explorer::Watch(std::stop_token job, std::stop_token self, const ScanJob& scan,
                     std::shared_ptr<const Config> started) {
  const std::string allowed = base::json::Encode(started->allowedNetworks);
  const std::string origin = scan.origin, mode = scan.request.mode, network = scan.networkId;
  for (;;) {
    // Either stop ends the wait: the job's, or the runner's when the job is over.
    std::stop_source either;
    std::stop_callback a(job, [&] { either.request_stop(); });
    std::stop_callback b(self, [&] { either.request_stop(); });
    if (!base::SleepFor(either.get_token(), 1s)) return;
    const auto now = host_.CurrentConfig();
    if (origin == "automatic") {
      const DiscoveryPreferences prefs = EffectiveDiscovery(*now);
      if (!prefs.enabled || (mode == "ports" && !prefs.services)) {
        Cancel(kPaused);
        return;
      }
    }
    if (now->bindAddress != started->bindAddress || now->bindInterface != started->bindInterface ||
        now->networkFingerprint != started->networkFingerprint ||
        base::json::Encode(now->allowedNetworks) != allowed || InventoryNetwork(*now) != network ||
        !AssessNetwork(Networks(), *now).allowed || !now->onboarded) {
      Cancel(kChanged);
      return;
    }
  }
}

}  // namespace core
