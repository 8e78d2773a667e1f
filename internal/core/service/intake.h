// The decoy connections that have no session task yet. A connection whose engine waits for the
// client is held until its first bytes arrive, so that a silent client holds neither a thread nor
// a worker; then, like every other connection, it waits for one of the 64 session slots. One
// thread watches every held connection at once, for its first bytes or its client's leaving.
//
// Capacity: at most 1,024 connections held; when the intake is full the accept tasks stop
// accepting and further connections wait in the listeners' backlogs. At most 64 sessions run, 32
// of one source identity, and the last 8 only for sources that run none; a freed slot goes to the
// held connection of the source that runs the fewest sessions, the earliest among equals. What
// one source identity and each of its addresses may hold, and which of their connections are
// refused at the accept (before a session is made, so without an event) or recorded, its
// SourceLedger decides. A held connection is let go when its client has gone (base::PeerGone: a
// reset, or a FIN with nothing said), when it stays silent for the silence limit (no event beyond
// its "connection"), when a connection of its source takes its place, or, refused, when it has
// been ready for the longest wait without a slot. A client that shut down its sending side after
// its request stays: what it sent is evidence, served in its turn. Refusals are counted as the
// engine host's are, so that they reach the "decoy.throttled" record, and those of held
// connections are recorded as their sessions' ends. An exception inside the watch lets go what
// it was handing on and is reported; the watch goes on with what it holds.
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
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/file.h"
#include "core/enginehost/enginehost.h"
#include "core/enginehost/session.h"
#include "core/service/instance.h"
#include "core/service/source_ledger.h"

namespace core {

// An accepted connection on its way to its session. It owns the connection from the accept on:
// when it ends, on every way out, the connection is untracked, so that a stop never touches a
// reused number, and then closed.
struct PendingSession {
  PendingSession() = default;
  PendingSession(PendingSession&&) noexcept = default;
  PendingSession& operator=(PendingSession&& o) noexcept;
  ~PendingSession() { LetGo(); }
  void LetGo() noexcept;

  std::shared_ptr<Instance> instance;
  std::shared_ptr<const routeGeneration> routes;  // null for a plain listener
  std::unique_ptr<Session> session;               // built at accept; its Conn is the connection
  std::string source;                             // the source identity
  std::string address;                            // the client's own address
  bool waitForBytes = false;                      // held until the client speaks
  bool watched = false;                           // ready, and watched for its client's leaving
  std::chrono::steady_clock::time_point silentUntil;
};

class SessionIntake {
 public:
  static constexpr int kSessionSlots = 64;
  static constexpr int kSourceSlots = 32;
  static constexpr int kNewSourceSlots = 8;
  static constexpr size_t kHeld = 1024;
  // Sources that hold and run nothing kept for what they remember (SourceLedger::Remembers).
  static constexpr size_t kRemembered = 1024;

  // `run` runs one session to its end on a thread of its own and contains its failures; `refuse`
  // counts and records a connection refused for want of a place before it is let go:
  // source_full when its source held its share (SourceLedger::kShare, its address's part of it,
  // or the session slots while it waited), else the slots of the others kept it; `failed` is told of an exception that the
  // watch caught (its task name and text); `dropped` counts the connections let go for capacity.
  // Raises the process's soft limit of open files, where the hard limit allows, so that what the
  // intake holds fits.
  SessionIntake(std::function<void(PendingSession)> run, std::function<void(PendingSession&, bool source_full)> refuse,
                std::function<void(std::string_view task, std::string_view what)> failed,
                std::atomic<int64_t>& dropped);
  ~SessionIntake();
  SessionIntake(const SessionIntake&) = delete;
  SessionIntake& operator=(const SessionIntake&) = delete;

  // Waits until one more connection can be held; false when the instance stopped or the intake
  // is closing.
  bool WaitForRoom(const Instance& instance);
  // Takes a tracked connection of the instance. Let go at once when its source holds its share and
  // it may take no place there, or the intake is closing.
  void TakeSessionSlot(PendingSession p);
  // Whether a connection of the address, of the source identity, is refused at its accept
  // (SourceLedger::AtAccept); the record it lets in is noted.
  bool RefusedAtAccept(const std::string& source, const std::string& address);
  // Lets every held connection go and waits up to `limit` for the running sessions to end.
  void Close(std::chrono::seconds limit);

  int RunningSessions() const;
  // The connections of a source identity that are ready and wait for a session slot.
  int64_t WaitingForASlot(const std::string& source) const;

 private:
  // Connections on their way out: let go, or refused first.
  struct Leaving {
    std::vector<PendingSession> release;
    std::vector<std::pair<PendingSession, bool>> refused;  // with source_full
  };

  void Watch(std::stop_token stop);
  // One round of the watch: waits up to `timeout` ms for what the held connections do, decides
  // their way on, and sets the next timeout; false once the intake is closing.
  bool WatchOnce(int& timeout, Leaving& out);
  // Under mu_: the counts of the held and the ready taken anew from the connections held, after a
  // failure that may have left them half changed.
  void Recount();
  // A running session has ended: its slot is free.
  void SessionEnded(const std::string& source, const std::string& address);
  // Under mu_: the ledger of a connection's source, made when it has none.
  SourceLedger& Ledger(const std::string& source, const std::string& address);
  // Under mu_: forgets the source's ledger once it holds and runs nothing and remembers nothing.
  void ForgetIdle(const std::string& source);
  // Under mu_: a connection whose client has spoken, or needs not, joins the ready ones unless
  // its source holds its share already.
  void AddReady(PendingSession p, Leaving& out);
  // Under mu_: takes a ready connection out of the held ones.
  void LetGoReady(const PendingSession& p);
  // Under mu_: lets go the silent connection whose place another takes.
  void GiveUpPlace(int fd, Leaving& out);
  // Under mu_: starts sessions while slots are free; the ready connections still waiting are
  // watched for their client's leaving.
  void StartSessions(Leaving& out);
  void Wake();
  // Refuses and untracks and closes connections, outside mu_.
  void LetGo(Leaving& out);

  const std::function<void(PendingSession)> run_;
  const std::function<void(PendingSession&, bool)> refuse_;
  const std::function<void(std::string_view, std::string_view)> failed_;
  std::atomic<int64_t>& dropped_;
  base::Fd epoll_, wake_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool closing_ = false;
  std::map<int, PendingSession> silent_;  // by connection, watched for its first bytes
  std::deque<PendingSession> ready_;      // in arrival order
  size_t heldTotal_ = 0;
  int runningTotal_ = 0;
  std::unordered_map<std::string, SourceLedger> sources_;
  std::jthread watcher_;
};

}  // namespace core
