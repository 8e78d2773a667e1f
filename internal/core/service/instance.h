// A running decoy listener set: the listeners of one decoy's plain endpoints, or the one listener
// that several decoys share, the tasks that serve them, and the live connections of its sessions.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "core/config/config.h"
#include "engineipc/routing.h"

namespace core {

// The route set a running shared listener serves. Never changed once installed; an update
// installs a new one.
struct routeGeneration {
  std::string key;                       // the shared plan's key
  std::vector<Module> modules;           // the enabled members when it was made, in order
  std::vector<engineipc::Route> blocked;  // one route per blocked member, with an empty profile
};

class Instance {
 public:
  explicit Instance(Module m);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // The decoy the instance serves; replaced in place when its settings change without touching
  // its listeners.
  std::shared_ptr<const Module> GetModule() const { return module_.load(); }
  void SetModule(Module m) { module_.store(std::make_shared<const Module>(std::move(m))); }

  // The route generation of a shared listener; null for a plain instance.
  std::shared_ptr<const routeGeneration> Routes() const { return routes_.load(); }
  // Installs a new generation and shuts down every connection routed to a decoy it no longer
  // holds (their sessions end).
  void UpdateRoutes(std::shared_ptr<const routeGeneration> generation);
  // Records the decoy a tracked connection was routed to; false when the instance is stopped, the
  // connection is not tracked, or the current generation has no decoy of that id.
  bool SelectModule(int conn, const std::string& module_id);

  // Adds a listener (TCP or UDP) and starts its task, which runs `serve(listener fd)` until the
  // instance stops. The task waits with `waitReadable`, which answers false once the instance is
  // stopped; the listener is made non-blocking.
  void AddListener(base::Fd listener, std::function<void(int fd)> serve);

  // Waits until fd is readable or the instance stops; false once stopped. Used by the tasks.
  bool WaitReadable(int fd);
  // Runs op under the instance lock unless the instance is stopped (so that a listener is never
  // used after stop closed it); false when stopped.
  bool WhileOpen(const std::function<void()>& op);

  // Tracks a live connection; false when the instance is stopped.
  bool Track(int fd);
  void Untrack(int fd);

  // Sets the instance closed, closes every listener and shuts every connection down (the sessions
  // end and close their connections themselves). A stopped instance is never reused.
  void Stop();
  bool Stopped() const;
  // The number of listeners the instance opened.
  size_t ListenerCount() const;
  // Whether one of its open listeners is a TCP listener on the port at the address or at the
  // unspecified address.
  bool ListensOnTcp(const std::string& ip, int port) const;

  std::vector<std::string> failures;  // "Port %d: %s" per endpoint that could not be opened

 private:
  std::atomic<std::shared_ptr<const Module>> module_;
  std::atomic<std::shared_ptr<const routeGeneration>> routes_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int waiting_ = 0;  // tasks inside waitReadable
  base::Fd wake_;    // an eventfd that ends every wait at stop
  std::vector<base::Fd> listeners_;
  std::set<int> connections_;
  std::map<int, std::string> routedConnections_;  // connection to the decoy it was routed to
  std::vector<std::jthread> tasks_;
};

// The text shown to the user for a listener that could not be opened.
std::string FriendlyBind(const base::Error& err);

// "address:port", or "[address]:port" for an IPv6 address.
std::string ListenerAddress(const std::string& bind_address, int64_t port);

// Whether listeners opened for previous may stay for next: the same bind address, bind interface
// and network fingerprint.
bool SameListenerPlace(const Config& next, const Config& previous);

}  // namespace core
