// The decoy connections that have no session task yet. A connection whose engine waits for the
// client is held until its first bytes arrive, so that a silent client holds neither a thread nor
// a worker; then, like every other connection, it waits for one of the 64 session slots. One
// thread watches every held connection at once.
//
// Capacity: at most 1,024 connections held, 512 of one source (a source past its share is let go
// at once and counted in `dropped`); when the intake is full the accept tasks stop accepting and
// further connections wait in the listeners' backlogs. At most 64 sessions run, 32 of one source,
// and the last 8 only for sources that run none; a freed slot goes to the held connection of the
// source that runs the fewest sessions, the earliest among equals. A held connection is let go when its client leaves, when it stays
// silent for the silence limit (no event beyond its "connection"), or, counted in `dropped`, when
// its session time runs out before a slot frees.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "core/enginehost/session.h"
#include "core/service/instance.h"

namespace core {

// An accepted connection on its way to its session.
struct PendingSession {
  std::shared_ptr<Instance> instance;
  std::shared_ptr<const routeGeneration> routes;  // null for a plain listener
  std::unique_ptr<Session> session;               // built at accept; its Conn is the connection
  std::string source;                             // the source identity
  bool waitForBytes = false;                      // held until the client speaks
  std::chrono::steady_clock::time_point silentUntil, expires;
};

class SessionIntake {
 public:
  static constexpr int kSessionSlots = 64;
  static constexpr int kSourceSlots = 32;
  static constexpr int kNewSourceSlots = 8;
  static constexpr size_t kHeld = 1024;
  static constexpr size_t kHeldPerSource = 512;

  // `run` runs one session to its end on a thread of its own; `dropped` counts the connections
  // let go for capacity. Raises the process's soft limit of open files, where the hard limit
  // allows, so that what the intake holds fits.
  SessionIntake(std::function<void(PendingSession)> run, std::atomic<int64_t>& dropped);
  ~SessionIntake();
  SessionIntake(const SessionIntake&) = delete;
  SessionIntake& operator=(const SessionIntake&) = delete;

  // Waits until one more connection can be held; false when the instance stopped or the intake
  // is closing.
  bool WaitForRoom(const Instance& instance);
  // Takes a tracked connection of the instance. Let go at once when its source holds its share or
  // the intake is closing.
  void TakeSessionSlot(PendingSession p);
  // Lets every held connection go and waits up to `limit` for the running sessions to end.
  void Close(std::chrono::seconds limit);

  int RunningSessions() const;

 private:
  void Watch(std::stop_token stop);
  // Under mu_: starts sessions while slots are free; returns the connections to let go.
  void StartSessions(std::vector<PendingSession>& release);
  void Wake();
  // Untracks and closes connections, outside mu_.
  static void LetGo(std::vector<PendingSession>& release);

  const std::function<void(PendingSession)> run_;
  std::atomic<int64_t>& dropped_;
  base::Fd epoll_, wake_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool closing_ = false;
  std::map<int, PendingSession> silent_;  // by connection, watched for its first bytes
  std::deque<PendingSession> ready_;      // in arrival order
  std::map<std::string, size_t> held_;    // silent and ready, by source
  size_t heldTotal_ = 0;
  std::map<std::string, int> running_;  // by source
  int runningTotal_ = 0;
  std::jthread watcher_;
};

}  // namespace core
