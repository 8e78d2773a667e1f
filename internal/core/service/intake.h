// The decoy connections that have no session task yet. A connection whose engine waits for the
// client is held until its first bytes arrive, so that a silent client holds neither a thread nor
// a worker; then, like every other connection, it waits for one of the 64 session slots. One
// thread watches every held connection at once, for its first bytes or its client's leaving.
//
// Capacity: at most 1,024 connections held, 512 of one source identity (an IPv4 address, or an
// IPv6 /64 and so every device of a home's prefix: one device that rotates through its prefix
// cannot fill the intake); when the intake is full the accept tasks stop accepting and further
// connections wait in the listeners' backlogs. At most 64 sessions run, 32 of one source, and the
// last 8 only for sources that run none; a freed slot goes to the held connection of the source
// that runs the fewest sessions, the earliest among equals. One address may hold at most 80
// connections here and in its running sessions together, as many as its source's start limit can
// serve within the longest wait: one more is refused at once, before its session is made and so
// without an event (the accept task asks SourceFull), so that a device that comes back as fast as
// it is refused costs no more than its count. That share is the address's own, so that a device
// refuses only itself at the accept, never the other devices of its /64; past the accept those
// share their source's sessions, waiting their turn, and one refused there is recorded. While
// the source's sessions and ready connections fill its share, an address that has some of them,
// or whose connection was refused for it in the last second, is refused at the accept too, so
// that a device that rotates through its prefix costs about what one address does: an address
// that has none there goes on, to be recorded, once a second at most. A held connection is let
// go when its client has gone (base::PeerGone: a reset, or a FIN with nothing said), when it
// stays silent for the silence limit (no event beyond its "connection"), or, refused, when it has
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
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/file.h"
#include "core/enginehost/enginehost.h"
#include "core/enginehost/session.h"
#include "core/service/instance.h"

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
  static constexpr size_t kHeldPerSource = 512;
  static constexpr int kWaitingPerSource = kSourceStartsPerSecond * kLongestWait.count();
  static constexpr auto kRefusedFor = std::chrono::seconds(1);
  // What a client that speaks at once takes to do so after its accept.
  static constexpr auto kFirstBytes = std::chrono::milliseconds(250);

  // `run` runs one session to its end on a thread of its own and contains its failures; `refuse`
  // counts and records a connection refused for want of a place before it is let go:
  // source_full when its source held its share (kWaitingPerSource, or the session slots while it
  // waited), else the slots of the others kept it; `failed` is told of an exception that the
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
  // Takes a tracked connection of the instance. Let go at once when its source holds its share or
  // the intake is closing.
  void TakeSessionSlot(PendingSession p);
  // Whether a connection of the address, of the source identity, must be refused at its accept:
  // the address holds kWaitingPerSource connections already, held here (silent or ready) or
  // running their sessions; or its source holds kHeldPerSource here; or, while its source runs
  // and readies kWaitingPerSource, the most AddReady lets wait (with those silent since their
  // accept kFirstBytes ago at most), the address holds any or had one refused for that within
  // kRefusedFor.
  bool SourceFull(const std::string& source, const std::string& address) const;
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
  // Under mu_: takes a session out of the counts of the running.
  void Unrun(const std::string& source, const std::string& address);
  // Under mu_: adds a silent connection's accept time to its source's, or takes it out.
  void Unspoken(const PendingSession& p, bool add);
  // Under mu_: notes that a connection of the address was refused for its source's share, and
  // forgets the refusals older than kRefusedFor.
  void NoteRefused(const std::string& address);
  // Under mu_: a connection whose client has spoken, or needs not, joins the ready ones unless
  // its source holds kWaitingPerSource already.
  void AddReady(PendingSession p, Leaving& out);
  // Under mu_: takes a connection out of the counts of the held, and of the ready when it is.
  void Unhold(const PendingSession& p, bool ready);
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
  std::map<std::string, size_t> held_;    // silent and ready, by source
  std::map<std::string, int> waiting_;    // ready, by source
  std::map<std::string, int> heldAt_;     // silent and ready, by address
  size_t heldTotal_ = 0;
  std::map<std::string, int> running_;    // by source
  std::map<std::string, int> runningAt_;  // by address
  // Addresses whose connection AddReady refused, until when that counts at the accept, and the
  // same in the order they expire.
  std::map<std::string, std::chrono::steady_clock::time_point> refusedAt_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> refusals_;
  // The accept times of the silent connections, by source.
  std::map<std::string, std::multiset<std::chrono::steady_clock::time_point>> unspoken_;
  int runningTotal_ = 0;
  std::jthread watcher_;
};

}  // namespace core
