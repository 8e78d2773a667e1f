// The one object of the service process: the configuration in force, the decoys' status, the
// event queue and its collector, the event-stream subscribers and the background tasks, around
// the store. Built once per process by NewServiceWithEngineWorker and shut down once by Close.
//
// Locks, in the order they may be taken: `change_` (one configuration change or reconcile at a
// time) before `mu_` (the status maps, the listener maps, and every swap of the configuration
// snapshot); `sub_mu_` innermost. `emit_mu_` (closing the event queue) is taken before
// `storage_mu_`, which an event takes with its push; `storage_view_mu_` (a batch's commit, the
// status reply's read) before the store's connection and `storage_mu_`. The configuration
// snapshot itself is read without a lock.
// Queues between tasks never block their producers: what does not fit is counted in `dropped_`.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "appupdate/manager.h"
#include "base/sync.h"
#include "base/time.h"
#include "core/config/config.h"
#include "core/config/shared.h"
#include "core/enginehost/enginehost.h"
#include "core/enginehost/traffic.h"
#include "core/network/network.h"
#include "core/notify/notify.h"
#include "core/explorer/explorer.h"
#include "core/external/external.h"
#include "core/inventory/discovery.h"
#include "core/service/instance.h"
#include "core/service/intake.h"
#include "core/sharing/sharing.h"
#include "core/store/store.h"
#include "core/updater/updater.h"
#include "desktop/desktop.h"
#include "diagnostics/diagnostics.h"
#include "httpserver/httpserver.h"

namespace core {

// One open event stream: change topics, at most 8 waiting.
using TopicChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// The status-reply record of the alert policy.
struct AlertPolicy {
  int64_t version = 1;
  std::vector<sdk::Rule> rules;
  template <class V>
  void Fields(V& v) {
    v("version", version);
    v("rules", rules);
  }
};

// A device that contacted a decoy, as one batch of collected events saw it last.
struct SourceSeen {
  std::string network;
  base::Time at;
  ScanHost host;
};

// The remote-management account (settings key "account").
struct Account {
  std::string username;
  std::string hash;
  std::string revision;
  template <class V>
  void Fields(V& v) {
    v("username", username);
    v("hash", hash);
    v("revision", revision, base::json::kOmitEmpty);
  }
};

// Events that the database could not take, as the status reply shows them.
struct EventStorage {
  std::string error;  // the storage fault in force (a full disk); empty once writes succeed again
  int64_t held = 0;   // events taken and held in memory, queued or refused, until the database takes them
  int64_t lost = 0;   // events that could not be kept: refused by the store, or no room to hold
  // The error is another program that holds the database's write-ahead log (a backup reading
  // it): the disk refuses nothing, and the held events wait for the log to be let go.
  bool logHeld = false;
  // The error is another program writing to the database, which holds its write lock (a
  // database browser, a VACUUM): the held events wait for it to finish.
  bool locked = false;
  template <class V>
  void Fields(V& v) {
    v("error", error);
    v("held", held);
    v("lost", lost);
    v("logHeld", logHeld);
    v("locked", locked, base::json::kOmitEmpty);
  }
};

class BlockingCalls;

class Service {
 public:
  // Builds and starts the service: "engine worker path required" for an empty path.
  static base::Result<std::unique_ptr<Service>> NewServiceWithEngineWorker(Store& store,
                                                                          const std::string& worker_path);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The configuration in force: an immutable snapshot that reconcile replaces as a whole. Taking
  // it costs one reference count; a holder keeps its snapshot while newer ones come into force.
  std::shared_ptr<const core::Config> Config() const { return config_.load(); }
  // The configuration as the API shows it: each decoy's status and detail filled in, channel
  // secrets masked.
  core::Config SnapshotConfig();

  // Classifies an event, turns its captured secrets into references and queues it; a full
  // queue counts it in dropped, a closing service discards it.
  void Emit(Event event);
  // Offers a change topic to every open event stream without waiting.
  void Broadcast(const std::string& topic);
  // Emits the two sample events of the test incident.
  void TestIncident();
  // An open event stream's queue of change topics, until Unsubscribe.
  std::shared_ptr<TopicChannel> Subscribe(boost::asio::any_io_executor ex);
  void Unsubscribe(const std::shared_ptr<TopicChannel>& ch);

  // Validates, saves and puts in force a new configuration (setup: the first-run completion).
  base::Status Apply(bool setup, core::Config next);
  // Stops every plain listener set with an endpoint that failed to open and reconciles, which
  // opens them again.
  void RetryFailedListeners();

  // The stored remote-management account; none when absent or unreadable.
  std::optional<Account> StoredAccount();
  // Stores next as the account while no configuration change runs, provided the stored account
  // is still the one the caller saw (none: no account yet); false when another request changed
  // it in the meantime.
  base::Result<bool> ReplaceAccount(const std::optional<Account>& seen, const Account& next);

  // The API's handler, with every route of the service registered.
  httpserver::Handler Handler();
  // Where the sign-in route checks passwords: on threads of their own, a bounded number waiting.
  BlockingCalls& PasswordChecks() { return *password_checks_; }
  // Filled (capacity 1) when the API asks the process to shut down.
  base::BoundedQueue<int>& ShutdownRequest() { return shutdown_request_; }

  // Shuts the service down once: tasks, decoys, the event queue (drained into the store),
  // the database. Later calls return at once.
  void Close();

  const std::string& InstanceId() const { return instance_id_; }
  base::Time Started() const { return started_; }
  int64_t Dropped() const { return dropped_.load(); }
  EventStorage EventStorageState() const;
  // Calls `read` with the event storage state while no batch is being committed, so that the
  // events `read` counts in the store, with those the state counts as held or lost, are each
  // event taken, once.
  void ReadStorage(const std::function<void(const EventStorage&)>& read) const;
  Store& GetStore() { return store_; }
  const std::string& DataDir() const { return store_.Dir(); }
  EngineHost* GetEngineHost() { return host_.get(); }
  desktop::Notifier& Desktop() { return *desktop_; }
  const diagnostics::Logger& Log() const { return log_; }
  // The background tasks that run, by name in their start order; none once Close has ended them.
  std::vector<std::string> Tasks() const;

  ModuleUpdater& Updater() { return *updater_; }
  Explorer& GetExplorer() { return *explorer_; }
  ExternalScanner& ExternalScans() { return *external_; }
  // Whether a running decoy of this service listens on the address and TCP port.
  bool OwnedDecoy(const std::string& ip, int port);
  // Runs work as a task of its own, which Close waits for; false once the service is stopping.
  bool StartJob(std::function<void()> work);

 private:
  struct Task {
    std::string name;
    std::jthread thread;
  };

  friend class ServiceUpdaterHost;
  friend class ServiceExplorerHost;

  Service(Store& store, std::string worker_path);
  base::Status Start();
  void StartTasks();
  // The module updater and its view of the service (updates.cpp).
  void MakeUpdater();
  // Waits for the tasks that StartJob began.
  void WaitForJobs();

  // Passive discovery and the Explorer with its view of the service (discovery.cpp).
  base::Status MakeExplorer();
  // Gives a collected event of the current network what passive discovery knows of its source,
  // and adds the source to `sources` (each host once, at its latest event) for NoteSources.
  void NoteSourceDevice(Event& event, std::vector<SourceSeen>& sources);
  // Notes the sources in the device lists, inside the transaction that records their events.
  static base::Status NoteSources(Transaction& tx, const std::vector<SourceSeen>& sources);

  // Tasks owned by the core.
  void Collect();
  // What storing events came to: whether any was stored, the fault that refused or kept back
  // some, whether that is a reader holding the write-ahead log or another program holding the
  // database's write lock, and the copies a storage fault refused.
  struct StoreOutcome {
    bool stored = false;
    std::optional<base::Error> fault;
    bool log_held = false;
    bool locked = false;
    std::vector<Event> refused;
  };
  // Stores the fresh events in one transaction; while events are held for a storage fault, or
  // the write-ahead log still holds what went back, the held ones and then the fresh ones go
  // through WriteBack. Those that a storage fault refuses, or that it keeps from their turn, are
  // held while there is room. While a reader holds the write-ahead log or another program the
  // database's write lock, what comes waits, within bounds, and is written at most once a
  // second, further apart while a reader stays.
  // `last`: the collector's round as the service stops, which waits for nobody.
  void StoreEvents(std::vector<Event> fresh, bool last);
  // Stores pending in batches from its start, cutting the write-ahead log back before each batch
  // and after the last, but while a reader keeps the cut from finishing, until a storage fault
  // refuses a batch or the cut; returns where it stopped.
  size_t WriteBack(std::vector<Event>& pending, const core::Config& cfg, StoreOutcome& outcome, bool last);
  // Stores the batch in one transaction, with its sources' device records, and queues the
  // notifications of its incidents. What the store refused for another reason than storage is
  // lost. lock_wait: how long the transaction waits for another program's write lock, when not
  // the busy timeout.
  void StoreBatch(std::vector<Event>& batch, const core::Config& cfg, StoreOutcome& outcome,
                  std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);
  // Holds an event that a storage fault refused; false when there is no room left.
  bool Hold(Event event);
  // Notes the outcome of a write for the status reply: the fault that refused or kept back events,
  // or none, and its kind, and the events that found no room to be held, which are lost. The end
  // of a fault logs the events it cost for want of room to hold them. True when a fault began,
  // ended or turned from one kind to another.
  bool NoteStorage(const StoreOutcome& outcome, int64_t unheld);
  // Logs the events lost for want of room to hold them since the fault began, when there are any.
  void NoteUnheld();
  void Maintenance(std::stop_token stop);
  void WatchNetwork(std::stop_token stop);

  // Brings the decoys in line with a configuration; every caller holds `change_`. The steps
  // below run with `mu_` held for writing.
  void Reconcile(core::Config cfg);
  // Tells the engine host which decoys to keep workers booted ahead for: those of the running
  // plain and shared listeners. Under mu_.
  void KeepWorkersAhead(const core::Config& cfg);
  // Plain listeners (reconcile.cpp): stops those whose decoy changed its endpoints or may not
  // run, then decides every decoy's status, opening listeners for the decoys that have none.
  void StopObsoletePlain(bool allowed, const core::Config& next, const core::Config& previous);
  void ReconcilePlain(const NetworkGuard& guard, conflictTable& conflicts, const core::Config& next);
  // Opens the plain endpoints of an enabled decoy that may run; its status and detail.
  void StartPlain(const Module& m, const core::Config& next, conflictTable& conflicts, std::string& status,
                  std::string& detail);
  // Shared listeners (shared.cpp): stops those that the new configuration no longer has or may
  // not run; starts or updates one per shared plan and sets the status of every routed decoy.
  // Listeners that another program holds are noted in `conflicts` when one is given.
  void StopObsoleteShared(bool allowed, const core::Config& next, const core::Config& previous);
  void ReconcileShared(bool allowed, conflictTable* conflicts, const core::Config& next);
  // Brings one plan's listener in line; the problem that keeps it from serving the plan as it
  // stands, empty when none.
  std::string ReconcilePlan(const sharedPlan& plan, conflictTable* conflicts, const core::Config& next);
  std::string CheckSharedEngines(const sharedPlan& plan);
  // Turns off, in the stored configuration and in force, the decoys whose every endpoint another
  // program holds.
  void DisableConflictingDecoys(const conflictTable& conflicts, bool allowed, const core::Config& cfg);
  // The engine check a decoy passes before its listeners open.
  base::Status ValidateEngine(const Module& m);

  // Saves the configuration with its sharing consequences and, on first setup, the onboarding
  // record, in one transaction.
  base::Status SaveSharingConfig(bool setup, const core::Config& previous, const core::Config& next);

  // The decoy road: accept tasks of TCP listeners, one task per session, UDP receive tasks.
  void AcceptTransport(std::weak_ptr<Instance> instance, int listener, std::string transport);
  // Starts the accept task of a TCP listener of the instance.
  void AddAcceptTask(const std::shared_ptr<Instance>& instance, base::Fd listener, std::string transport);
  // Passes an accepted connection through the gate and the source's share to the intake.
  void TakeConnection(std::shared_ptr<Instance> instance, base::Fd conn, const sockaddr_storage& peer,
                      const std::string& transport);
  // Fills the session record of an accepted connection (s.Conn), with its "connection" event on
  // a plain listener.
  void PrepareSession(Session& s, Instance& instance, const routeGeneration* routes, Module m,
                      const std::string& source, const std::string& remote, const core::Config& c,
                      const std::string& transport);
  void SessionTask(PendingSession p);
  // An exception caught at the edge of a decoy task that the service outlives (a session, an
  // accept, the intake's watch, a worker's watch): counted in dropped, recorded as
  // "decoy.task_failed" and written with its text to standard error.
  void TaskFailed(std::string_view task, std::string_view what);
  // A connection refused before its session, for want of a place: counted as the engine host's
  // refusals are and recorded as its session's end.
  void RefuseSession(PendingSession& p, bool source_full);
  // The "protocol-error" event of a session that ended with an error (its evidence).
  void RecordSessionEnd(Session& s, const base::Error& why);
  // Receives the datagrams of socket and answers them from answer: the socket itself, or, for a
  // socket of a discovery group, the decoy's own socket on that port, so that the answer comes
  // from the decoy's address.
  void ServeUdp(Instance& instance, int socket, int answer);

  Store& store_;
  std::string worker_path_;
  std::string instance_id_;
  diagnostics::Logger log_;
  base::BoundedQueue<int> shutdown_request_{1};
  std::unique_ptr<BlockingCalls> password_checks_;
  std::once_flag close_once_;
  // Set once the start has succeeded: a start that fails closes what it made but never ran.
  bool ready_ = false;

  std::shared_mutex emit_mu_;
  bool closing_ = false;

  std::mutex change_;
  std::shared_mutex mu_;
  std::atomic<std::shared_ptr<const core::Config>> config_;  // swapped under `mu_`
  std::map<std::string, std::string> status_, details_;
  // The listener sets of the decoys' plain endpoints, by module id, and the shared listeners, by
  // shared plan key.
  std::map<std::string, std::shared_ptr<Instance>> plain_;
  std::map<std::string, std::shared_ptr<Instance>> shared_;
  // The failure texts of routed decoys none of whose plain endpoints opened in this reconcile.
  std::map<std::string, std::vector<std::string>> plain_failures_;

  std::stop_source ctx_;
  base::Time started_;
  // Room for every event the sessions that may run at once can report (128 each at the most),
  // so that a burst of sessions never overflows it.
  base::BoundedQueue<Event> events_{static_cast<size_t>(SessionIntake::kSessionSlots) * 128};
  std::atomic<int64_t> dropped_{0};
  // Events a storage fault kept from the database, oldest first, and the size of their texts;
  // the collector's alone.
  std::vector<Event> held_;
  size_t held_bytes_ = 0;
  int64_t unheld_ = 0;  // refused by the fault in force with no room left to hold them
  // Events went back since the write-ahead log was last cut back: it is cut back before the
  // collector rests.
  bool log_owed_ = false;
  // Since when a reader has kept the write-ahead log from being cut back, while it does.
  std::optional<std::chrono::steady_clock::time_point> reader_since_;
  // When the collector last looked whether a reader holds the log.
  std::chrono::steady_clock::time_point log_checked_{};
  // The last write found another program holding the database's write lock.
  bool locked_ = false;
  // While another program keeps the collector from writing as events come (locked_, or a reader
  // of the log), when it writes next.
  std::optional<std::chrono::steady_clock::time_point> next_write_;
  mutable std::mutex storage_mu_;
  EventStorage storage_;  // under storage_mu_, which Emit holds around the queue's push
  // Held by a batch's commit with the change of storage_.held and storage_.lost that goes with it.
  mutable std::mutex storage_view_mu_;
  std::string ssh_key_;
  std::unique_ptr<desktop::Notifier> desktop_;
  std::unique_ptr<NotificationSender> sender_;
  std::unique_ptr<appupdate::Manager> updates_;  // its periodic check is the last task
  std::shared_ptr<DecoyIdentities> identities_;
  std::unique_ptr<EngineHost> host_;
  std::unique_ptr<PassiveDiscovery> discovery_;
  std::unique_ptr<ExplorerHost> explorer_host_;
  std::unique_ptr<Explorer> explorer_;
  std::unique_ptr<SharingSender> sharing_;
  std::unique_ptr<ExternalScanner> external_;
  TrafficPolicy traffic_;
  std::unique_ptr<SessionIntake> intake_;

  std::mutex sub_mu_;
  std::set<std::shared_ptr<TopicChannel>> subscribers_;

  // The module updater, with the service as it sees it (updates.cpp), and the count of the tasks
  // that the update routes started.
  std::unique_ptr<UpdaterHost> updater_host_;
  std::unique_ptr<ModuleUpdater> updater_;
  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  int jobs_ = 0;

  std::vector<Task> tasks_;
};

// Makes the decoys' SSH host key `ssh-key` once (an Ed25519 key as unencrypted PKCS#8 PEM, mode
// 0600) and returns its text; an existing file is used as it is.
base::Result<std::string> LoadOrCreateSSHKey(const std::string& data_dir);

// Adds the default desktop notification channel once per data directory; run at start, before
// the service is built.
base::Status AddDesktopNotification(Store& store);

}  // namespace core
