// The one object of the service process: the configuration in force, the decoys' status, the
// event queue and its collector, the event-stream subscribers and the background tasks, around
// the store. Built once per process by NewServiceWithEngineWorker and shut down once by Close.
//
// Locks, in the order they may be taken: `change` (one configuration change or reconcile at a
// time) before `mu` (configuration, instances, status); `emitMu` before `mu`; `subMu` innermost.
// Queues between tasks never block their producers: what does not fit is counted in `dropped`.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/sync.h"
#include "base/time.h"
#include "core/config/config.h"
#include "core/config/shared.h"
#include "core/enginehost/enginehost.h"
#include "core/enginehost/traffic.h"
#include "core/notify/notify.h"
#include "core/scan/scan.h"
#include "core/service/instance.h"
#include "desktop/desktop.h"
#include "core/store/store.h"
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

// A background task of the service: started in the table's order, ended by the service's stop.
struct Task {
  std::string name;
  std::jthread thread;  // not started when the task's package is not part of this build
};

class Service {
 public:
  // Builds and starts the service: "engine worker path required" for an empty path.
  static base::Result<std::unique_ptr<Service>> NewServiceWithEngineWorker(Store& store,
                                                                          const std::string& worker_path);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // A deep copy of the configuration in force.
  core::Config Config();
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

  // Validates, saves and puts in force a new configuration (setup: the first-run completion).
  base::Status Apply(bool setup, core::Config next);

  // The API's handler, with every route of the service registered.
  httpserver::Handler Handler();
  // Filled (capacity 1) when the API asks the process to shut down.
  base::BoundedQueue<int>& ShutdownRequest() { return shutdown_request_; }

  // Shuts the service down once: tasks, decoys, the event queue (drained into the store),
  // the database. Later calls return at once.
  void Close();

  const std::string& InstanceId() const { return instance_id_; }
  base::Time Started() const { return started_; }
  int64_t Dropped() const { return dropped_.load(); }
  Store& GetStore() { return store_; }
  const std::string& DataDir() const { return store_.Dir(); }
  const std::vector<Task>& Tasks() const { return tasks_; }
  EngineHost* GetEngineHost() { return host_.get(); }

 private:
  Service(Store& store, std::string worker_path);
  base::Status Start();

  // Tasks owned by the core.
  void Collect();
  void Maintenance(std::stop_token stop);
  void WatchNetwork(std::stop_token stop);

  // Brings the decoys in line with a configuration; every caller holds `change_`.
  void Reconcile(core::Config cfg);
  // The shared listeners' part of reconcile, run with `mu_` held for writing (shared.cpp).
  // Stops the shared listeners that the new configuration no longer has or may not run.
  void StopObsoleteShared(bool allowed, const core::Config& next, const core::Config& previous);
  // Starts or updates a listener per shared plan, and sets the status of every routed decoy;
  // listeners that another program holds are noted in `conflicts` when one is given.
  void ReconcileShared(bool allowed, conflictTable* conflicts, const core::Config& next);
  // Turns off, in the stored configuration and in force, the decoys whose every endpoint another
  // program holds.
  void DisableConflictingDecoys(const conflictTable& conflicts, bool allowed, const core::Config& cfg);
  base::Status SaveSharingConfig(bool setup, const core::Config& next);

  // The decoy road: accept tasks of TCP listeners, one task per session, UDP receive tasks.
  void AcceptTransport(std::weak_ptr<Instance> instance, int listener, std::string transport);
  bool TakeSessionSlot();
  void SessionTask(std::shared_ptr<Instance> instance, std::shared_ptr<const routeGeneration> routes,
                   base::Fd conn, Module m, std::string source, std::string remote, core::Config c,
                   std::string transport);
  void ServeUdp(Instance& instance, int socket);

  // Event streams.
  std::shared_ptr<TopicChannel> Subscribe(boost::asio::any_io_executor ex);
  void Unsubscribe(const std::shared_ptr<TopicChannel>& ch);

  friend class ServiceAPI;

  Store& store_;
  std::string worker_path_;
  std::string instance_id_;
  diagnostics::Logger log_;
  base::BoundedQueue<int> shutdown_request_{1};
  std::once_flag close_once_;

  std::shared_mutex emit_mu_;
  bool closing_ = false;

  std::shared_mutex mu_;
  std::mutex change_;
  core::Config config_;
  std::map<std::string, std::string> status_, details_;
  // The failure texts of routed decoys none of whose plain endpoints opened in this reconcile.
  std::map<std::string, std::vector<std::string>> plain_failures_;

  std::stop_source ctx_;
  base::Time started_;
  base::BoundedQueue<Event> events_{1024};
  std::atomic<int64_t> dropped_{0};
  std::string ssh_key_;
  std::unique_ptr<desktop::Notifier> desktop_;
  std::unique_ptr<NotificationSender> sender_;
  std::shared_ptr<DecoyIdentities> identities_;
  std::unique_ptr<EngineHost> host_;
  std::unique_ptr<Explorer> explorer_;
  TrafficPolicy traffic_;
  std::map<std::string, std::shared_ptr<Instance>> instances_;
  std::mutex sessions_mu_;
  std::condition_variable sessions_cv_;
  int active_sessions_ = 0;  // at most 64

  std::mutex sub_mu_;
  std::set<std::shared_ptr<TopicChannel>> subscribers_;

  std::vector<Task> tasks_;
};

// Makes the decoys' SSH host key `ssh-key` once (an Ed25519 key as unencrypted PKCS#8 PEM, mode
// 0600) and returns its text; an existing file is used as it is.
base::Result<std::string> LoadOrCreateSSHKey(const std::string& data_dir);

// Adds the default desktop notification channel once per data directory.
base::Status AddDesktopNotification(Store& store);

// The network id under which inventory and incidents of a configuration are kept.
std::string InventoryNetwork(const core::Config& cfg);

}  // namespace core
