// The Explorer runs the home network's scan jobs, at most one at a time, whatever starts them: the
// user through the API ("manual"), the discovery schedule ("automatic") and onboarding
// ("first-run"). A job is validated against the service's state and the network scope, planned,
// stored, probed by a worker pool at its pace, saved with its inventory merge once a second, and
// ends by identifying the devices it found and pruning old scans and the inventory. The same
// object keeps the automatic discovery schedule, whose task ticks once a minute.
//
// Locks, in the order they may be taken: the schedule lock, then the Explorer's own lock, then the
// store's. Code holding the Explorer's lock never calls into the schedule.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "core/config/config.h"
#include "core/inventory/discovery.h"
#include "core/inventory/inventory.h"
#include "core/inventory/strategy.h"
#include "core/network/network.h"
#include "core/store/store.h"
#include "diagnostics/diagnostics.h"
#include "explore/plan.h"

namespace core {

// What the Explorer needs of the service that owns it.
class ExplorerHost {
 public:
  virtual ~ExplorerHost() = default;
  virtual std::shared_ptr<const Config> CurrentConfig() = 0;
  // Ends when the service shuts down.
  virtual std::stop_token Context() = 0;
  // Whether a running decoy of this service listens on the address and TCP port.
  virtual bool OwnedDecoy(const std::string& ip, int port) = 0;
  virtual ObservedIdentity Identity(const std::string& ip) = 0;
  virtual void RefreshNeighbors() = 0;
  virtual void Broadcast(const std::string& topic) = 0;
};

// A started discovery batch whose cursors are committed when its job completes.
struct DiscoveryAdvance {
  std::string jobId;
  std::string kind;  // "priority", "subnet" or "sweep"
  uint64_t cursor = 0;
  uint64_t knownCursor = 0;
  uint64_t localCursor = 0;

  template <class V>
  void Fields(V& v) {
    v("jobId", jobId);
    v("kind", kind);
    v("cursor", cursor);
    v("knownCursor", knownCursor);
    v("localCursor", localCursor);
  }
};

// The schedule record, bound to one network id (settings key "discovery-schedule-v1").
struct DiscoverySchedule {
  uint64_t sweepCursor = 0;
  uint64_t knownCursor = 0;
  uint64_t localCursor = 0;
  base::Time nextPriority;
  std::string lastBatch;
  uint64_t batchesCompleted = 0;
  std::optional<DiscoveryAdvance> pending;
  std::string networkId;
  base::Time nextDiscovery;
  base::Time lastDiscovery;
  base::Time lastServices;
  bool pendingServices = false;
  std::map<std::string, base::Time> attempts;  // device id → last service-refresh attempt; stored only
  std::string error;

  // The published form, without the attempts.
  template <class V>
  void Fields(V& v) {
    v("sweepCursor", sweepCursor);
    v("knownCursor", knownCursor);
    v("localCursor", localCursor);
    v("nextPriority", nextPriority);
    v("lastBatch", lastBatch, base::json::kOmitEmpty);
    v("batchesCompleted", batchesCompleted);
    v("pending", pending, base::json::kOmitEmpty);
    v("networkId", networkId);
    v("nextDiscovery", nextDiscovery);
    v("lastDiscovery", lastDiscovery);
    v("lastServices", lastServices);
    v("pendingServices", pendingServices);
    v("error", error, base::json::kOmitEmpty);
  }
};

// The default target of a scan: the home prefix when it is IPv4 and not loopback (its /24 when
// wider), else the bind address.
std::string RecommendedScanTarget(const explore::ScanScope& scope);

// Whether automatic scanning may run: a private bind address, onboarded, allowed by the guard.
bool AutomaticAllowed(const std::vector<Network>& networks, const Config& cfg);

// The devices due for a service refresh, at most 64, least recently attempted first.
struct RefreshTargets {
  std::vector<std::string> ips;
  std::vector<std::string> ids;
};
RefreshTargets AutomaticTargets(const std::vector<InventoryDevice>& devices, const std::vector<Network>& networks,
                                base::Time now, const Config& cfg, const DiscoverySchedule& schedule);

// The port scan of a service refresh: the common ports and the devices' stored ports, as many
// devices as fit in 600 ports and 4800 probes (the first always does).
struct RefreshBatch {
  std::vector<std::string> ids;
  explore::Request request;
};
base::Result<RefreshBatch> ServiceRefreshBatch(Store& store, const std::vector<std::string>& ips,
                                               const std::vector<std::string>& ids);

class Explorer {
 public:
  // Marks stored jobs left running as interrupted by the restart (and a running first-run scan of
  // the onboarding record), runs the inventory's one-time imports and records the discoveries an
  // earlier run left parked, queueing their notifications; a database failure fails the start.
  static base::Result<std::unique_ptr<Explorer>> New(Store& store, ExplorerHost& host, diagnostics::Logger log);
  ~Explorer();
  Explorer(const Explorer&) = delete;
  Explorer& operator=(const Explorer&) = delete;

  // Starts a job for an origin ("manual", "automatic" or "first-run"); the stored job, or the
  // refusal to show the user.
  base::Result<ScanJob> StartOrigin(std::string_view origin, explore::Request request);
  // Cancels the running job when the id names it.
  bool Stop(std::string_view id);
  // Reads the onboarding record, lets change edit it and writes it back, all under the lock that
  // a first-run scan starts under, so that the two cannot interleave. change's failure is
  // returned and nothing is written.
  base::Status EditOnboarding(const std::function<base::Status(Onboarding&)>& change);
  // No job starts afterwards; a running job is cancelled with the cause "Background service
  // stopped". Returns when the job task and the schedule task have ended. Later calls return at
  // once.
  void Close();
  bool Closing();
  // Whether a job holds the explorer (until its task has ended), or the explorer is closing.
  bool Busy();

  // The sorted addresses of the current network's devices that a "known" scan probes.
  base::Result<std::vector<std::string>> KnownScanTargets(const std::vector<Network>& networks,
                                                          bool includeLocalDecoys, const Config& cfg);

  // --- the discovery schedule -------------------------------------------------------------
  // The stored record; a missing or unreadable one is the zero record.
  DiscoverySchedule ScheduleState();
  // Reschedules after a change of the discovery preferences.
  void PreferencesChanged(const DiscoveryPreferences& prefs, base::Time now);
  // One scheduler step: a discovery batch when it is due, else a service refresh of due devices.
  void ScheduleTick(base::Time now);
  // Commits or retries the batch of a finished job and notes the times.
  void NoteCompleted(const ScanJob& job);
  // Announces the schedule task that the service is about to start; Close waits for it.
  void ExpectSchedule();
  // The schedule task: a tick at once, then every 60 s until the stop.
  void PeriodicDiscovery(std::stop_token stop);

 private:
  struct Job;
  Explorer(Store& store, ExplorerHost& host, diagnostics::Logger log) : store_(store), host_(host), log_(log) {}

  // Cancels the running job with a cause; the first cause wins.
  void Cancel(const std::string& cause);
  std::string Cause();
  void Run(explore::Plan plan, ScanJob job, std::stop_source cancel, std::shared_ptr<const Config> cfg);
  void Watch(std::stop_token job, std::stop_token watcher, const ScanJob& scan, std::shared_ptr<const Config> cfg);
  void SaveSchedule(const DiscoverySchedule& schedule);

  Store& store_;
  ExplorerHost& host_;
  diagnostics::Logger log_;

  std::mutex mu_;  // guards active_, cancel_, cause_, closing_ and job_; held for a whole start
  std::string active_;
  std::optional<std::stop_source> cancel_;
  std::string cause_;
  bool closing_ = false;
  std::thread job_;

  std::mutex scheduleMu_;  // one read-modify-write of the schedule record at a time
  std::mutex doneMu_;
  std::condition_variable scheduleDone_;
  bool scheduleExpected_ = false;
  bool scheduleEnded_ = false;
};

}  // namespace core
