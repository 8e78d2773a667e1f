// The engine host: the service's side of the decoy engines. Every decoy session, datagram call
// and engine self-test runs its engine in a fresh vellastone-engine-worker process that serves
// exactly that and is then killed; nothing of one attacker's session survives into another's.
//
// Before a worker starts, the work is admitted: at most 8 workers at once, two of them kept for
// the remote-login decoys (SSH, Telnet, the Android debug bridge) and at most two for datagrams,
// at most `maxSessions` sessions of one decoy, at most 6 workers of one source (so that two
// always stay for the others) and at most 16 worker starts of one source a second. A TCP session
// that does not fit waits silently in a queue of 64 (32 of one source) for its turn, for at most
// kLongestWait from the moment it was ready and only while its client stays; then it is refused
// and counted. The source that holds the fewest workers goes first (then the one with the fewest
// waiting), and a session gives way (its client's input ends, so its engine finishes the session)
// to a waiting source that holds fewer places of what it waits for, counting running and waiting
// sessions (also those waiting before they reach the host, EngineHostOptions::waitingElsewhere):
// once it has held its worker for 5 s when that source holds at least two fewer, at once when at
// least four fewer. Each worker gets an empty environment, a private temporary
// directory "vellastone-engine-*" that is removed afterwards (or, when a crash left it, by the
// next host made) and its engine's limits; a supervisor kills it when it outgrows 256 MiB of
// resident memory or 32 threads, and it never outlives the limits' `sessionSeconds`.
//
// Its doors are Serve, Datagram and ValidateLimits: each admits its own work, so admission and
// the workers stay inside the host.
//
// Threads: Serve runs one session on the calling thread (plus one reader thread of its own) with
// blocking input and output; Datagram and ValidateLimits run one call on the calling thread.
// Every wait is bounded and ends early when the stop token passed in, or the host's own, is
// requested. The host's lock is never held across input, output or a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "core/config/config.h"
#include "core/enginehost/identity.h"
#include "core/enginehost/session.h"
#include "core/enginehost/simulation.h"
#include "core/enginehost/wait.h"
#include "diagnostics/diagnostics.h"
#include "engineipc/limits.h"
#include "sdk/abi.h"

namespace core {

class AdmissionSlot;
class EngineWorker;
class WorkersAhead;

// The source identity that per-source limits count: an IPv4 address as it is (an IPv4-mapped
// IPv6 address as its IPv4 address), an IPv6 address as its /64 prefix, any other text unchanged.
std::string SourceIdentity(std::string_view address);
// The prefix that holds an address: /24 for IPv4, /64 for IPv6; any other text unchanged.
std::string SourcePrefix(std::string_view address);

// Worker starts of one source a second: with kLongestWait, what bounds how many sessions of one
// source can be served among those waiting.
inline constexpr int64_t kSourceStartsPerSecond = 16;

struct EngineHostOptions {
  // The decoys' identity values and TLS certificates, owned by the service; without them
  // personas carry no identity and TLS sessions fail with "decoy identities are unavailable".
  std::shared_ptr<DecoyIdentities> identities;
  // The PEM text of the decoys' SSH host key, sent to "ssh" sessions.
  std::string sshHostKey;
  // One worker's budget, watched every 50 ms by its supervisor.
  uint64_t memoryBudget = 256ull << 20;
  int64_t threadBudget = 32;
  // Told of an exception that a task of the host caught at its edge, by the task's name and the
  // exception's text; the host goes on without what that task was doing. Unset: nobody is told.
  std::function<void(std::string_view task, std::string_view what)> taskFailed;
  // The sessions of a source identity that wait for their turn before they reach the host (the
  // service holds them until a session slot frees), which count with the source's waiting
  // sessions when the host decides who gives way. Called under the host's lock, so it may take
  // no lock that is held while the host is called. Unset: none.
  std::function<int64_t(const std::string& source)> waitingElsewhere;
};

class EngineHost {
 public:
  EngineHost(const EngineHost&) = delete;
  EngineHost& operator=(const EngineHost&) = delete;
  // Closes the host; the service ends its sessions first.
  ~EngineHost();

  // Runs one decoy session from admission to its end on the calling thread: admits it (waiting
  // for a place until s.Ready + kLongestWait, or until the client has gone), starts and boots a
  // worker with the decoy's engine (every engine of the route generation on a shared port), sends
  // it the session with the persona, the TLS certificate or SSH host key and the simulation
  // state, and relays the client's bytes and the worker's answers until the engine closes, the
  // client leaves, the client stays silent for 10 s, sessionSeconds pass, or `stop` is requested.
  // Engine events go to s.Emit. The client connection is shut down (not closed) when it returns.
  // The error, when there is one, is the evidence of the session's "protocol-error" event. An
  // exception, from this thread or from the session's reader, leaves Serve once the session has
  // ended and given back what it held: the caller contains it.
  base::Status Serve(std::stop_token stop, Session& s);

  // Tests only: called on a session's reader thread with every piece of the client's bytes
  // before it goes to the worker, and with every datagram before its worker starts, so that a
  // test can make a session or a datagram call fail inside the host. Null (the default) calls
  // nothing.
  static void SetReadProbeForTesting(void (*probe)(std::string_view bytes));

  // Answers one datagram to the decoy `m` (its persona already prepared by decoyPersona) from
  // `sender` (an address without port), in a worker of its own; `local` is the socket's address.
  // Refused at once when no "udp" place is free. An answer is refused with "datagram output
  // exceeds limit" unless it has no passive request, frames or simulation state, at most 1,200
  // bytes of data and 4 times the request, and at most min(4, maxEvents) events.
  base::Result<sdk::Output> Datagram(std::stop_token stop, std::string_view request, const std::string& sender,
                                     const Module& m, const std::string& local);

  // Runs the engine's self-test with these limits in a worker unless this engine file (by its
  // SHA-256) passed it before with the same effective limits; up to 128 passed pairs are kept.
  base::Status ValidateLimits(const std::string& engine_path, const engineipc::Limits& limits);

  // The worker coverage figures of the status reply: error, limited, activeWorkers, workerLimit,
  // rejected, resourceStops, lastRejection.
  base::json::Value Coverage() const;
  base::json::Value CoverageAt(int64_t now_unix) const;

  // Prunes the simulation cache; true when no worker slot is in use, so that the maintenance
  // task may return freed memory to the system.
  bool ReleaseIdle();

  // The decoys to keep a worker booted ahead for, and an origin that copies itself for their
  // sessions (see WorkersAhead): the enabled decoys served by listeners of their own and the
  // shared listeners' route sets, in order of preference. The waiting worker and origin of one
  // left out, or whose engine files or limits changed, are dropped. Waiting workers and origins
  // hold no admission place and do not count in the coverage figures; they never keep one from
  // an admitted session.
  struct AheadDecoy {
    std::string key;                 // the decoy's id, or the shared listener's routing key
    std::vector<std::string> engineFiles;  // a shared listener's: every route's, in route order
    bool routing = false;
    engineipc::Limits limits;
  };
  void KeepAhead(std::vector<AheadDecoy> decoys);
  // Workers booted ahead and waiting now, and their memory with that of the origins they are
  // copied from (WorkersAhead::Memory).
  size_t WaitingAhead() const;
  uint64_t WaitingAheadMemory() const;

  // Stops the host: every later admission fails with "engine host is stopped", the simulation
  // cache is emptied, the workers booted ahead are dropped and every tracked worker is killed,
  // reaped and its directory removed.
  void Close();

  // Counts a session that the service refused before it reached the host, at once or after
  // kLongestWait, for want of a place its source could take (source_full: its source held its
  // share) or of any place, as admission counts its own refusals; the error is the evidence of
  // the session's end, where one is recorded.
  base::Error RefuseWaiting(bool source_full);

  // Figures read without the lock.
  int64_t ActiveWorkers() const { return slots_.load(); }
  int64_t Rejections() const { return rejections_.load(); }
  int64_t ResourceKills() const { return resourceKills_.load(); }

 private:
  friend base::Result<std::unique_ptr<EngineHost>> NewIsolatedEngineHost(std::stop_token, const std::string&,
                                                                          EngineHostOptions);
  friend class AdmissionSlot;
  friend class EngineWorker;
  friend struct EngineHostPeer;
  class SessionRelay;
  EngineHost(std::stop_token stop, std::string worker_path, EngineHostOptions options);

  struct SourceStarts {
    Clock::time_point at;
    int64_t count = 0;
  };
  // An admitted session's worker place, while it lasts: what it counts against, when it was
  // admitted and its client connection (-1 for work without one), which is shut for reading when
  // the session gives way.
  struct Running {
    std::string key, source, cls;
    Clock::time_point started;
    int conn = -1;
    bool givingWay = false;
  };
  struct Waiter;
  // Why work does not fit now, in the order the rules are tested.
  enum class Refusal {
    kNone,
    kReserved,     // its class holds its share, or the places it may use are taken
    kDecoyFull,    // its admission key holds maxSessions sessions
    kSourceShare,  // its source holds its share of the workers
    kStartRate,    // its source started too many workers in the current second
    kCapacity,     // every worker slot is taken
  };

  static const char* RefusalText(Refusal r);

  // A queued session's wait: until `deadline`, while the client of its connection `conn` (-1:
  // none) has not gone (base::PeerGone).
  struct Queue {
    Clock::time_point deadline;
    int conn = -1;
  };

  // Admission, in the order of its rules; see the package comment. `cls` may be empty (no class
  // rule) and so may `source` (no per-source rules). AcquireClass counts a refusal for capacity;
  // AcquireQueued waits in the queue and counts a refusal once, when the queue is full or the
  // wait runs out.
  base::Result<AdmissionSlot> TryAcquireClass(const std::string& key, const std::string& source,
                                              const std::string& cls, const engineipc::Limits& limits);
  base::Result<AdmissionSlot> AcquireClass(const std::string& key, const std::string& source,
                                           const std::string& cls, const engineipc::Limits& limits);
  base::Result<AdmissionSlot> AcquireQueued(std::stop_token stop, const std::string& key, const std::string& source,
                                            const std::string& cls, const engineipc::Limits& limits, Queue queue);
  void RecordRejection(const base::Error& e);
  // Under mu_: whether the work fits now (the source already its identity, the limits effective);
  // then its place taken.
  Refusal Check(const std::string& key, const std::string& source, const std::string& cls,
                         const engineipc::Limits& limits, Clock::time_point now) const;
  AdmissionSlot Take(const std::string& key, const std::string& source, const std::string& cls, int conn,
                     Clock::time_point now);
  // Under mu_: hands the free places to the waiters, the source that holds the fewest first, and
  // asks running sessions to give way where that is fair.
  void Dispatch(Clock::time_point now);
  void AskToGiveWay(Waiter& w, Clock::time_point now);
  // One more session of a decoy chosen on a shared port: "selected module session limit reached"
  // (not counted) when it has maxSessions already.
  base::Result<AdmissionSlot> ReserveSelectedModule(const std::string& module_id, const engineipc::Limits& limits);
  void ReleaseSlot(const AdmissionSlot& slot);

  // Workers: started and booted (not yet tracked), tracked while they work, released (killed,
  // reaped, their directory removed) when done.
  base::Result<std::shared_ptr<EngineWorker>> StartWorker(const Context& ctx, const std::string& engine_path,
                                                          const engineipc::Limits& limits);
  // ahead: booted ahead of its session, which the worker then waits for up to sessionSeconds;
  // origin: an origin booted ahead, which serves no session but copies of itself (ForkWorker).
  base::Result<std::shared_ptr<EngineWorker>> StartBundle(const Context& ctx, const std::vector<std::string>& engines,
                                                          bool routing, const engineipc::Limits& limits,
                                                          bool ahead = false, bool origin = false);
  // A copy of a booted origin, booted ahead as it was, that ends with ctx or after the limits'
  // sessionSeconds.
  base::Result<std::shared_ptr<EngineWorker>> ForkWorker(const Context& ctx, EngineWorker& origin,
                                                         const engineipc::Limits& limits);
  base::Status Track(const std::shared_ptr<EngineWorker>& w);
  void Release(const std::shared_ptr<EngineWorker>& w);
  base::Status SelfTestBytes(const std::string& engine, const engineipc::Limits& limits);
  void ResourceStopped(int64_t now_unix);
  // Passes an exception caught at the edge of a task of the host to options.taskFailed.
  void TaskFailed(std::string_view task, std::string_view what) const;

  const std::stop_token stop_;
  const std::string workerPath_;
  const EngineHostOptions options_;
  SimulationCache simulation_;

  mutable std::mutex mu_;
  std::atomic<int64_t> slots_{0};  // changed only under mu_
  // Counts by admission key, by source, by class, and by key and source together; the waiters
  // by source, and by key and source together.
  std::map<std::string, int64_t> modules_, sources_, classes_, keySources_;
  std::map<std::string, int64_t> waiting_, keyWaiting_;
  std::map<std::string, SourceStarts> starts_;
  std::map<uint64_t, Running> running_;  // by AdmissionSlot id
  uint64_t lastSlot_ = 0;
  std::vector<Waiter*> waiters_;  // in arrival order
  std::set<std::string> verified_;
  std::set<std::shared_ptr<EngineWorker>> workers_;
  bool closed_ = false;

  std::atomic<int64_t> rejections_{0}, lastRejection_{0}, resourceKills_{0}, lastResourceStop_{0};
  // Last, so that it goes first: its booting thread starts workers through this host.
  std::unique_ptr<WorkersAhead> ahead_;
};

// Checks the worker program (symbolic links followed; it must be a regular file: else "isolated
// engine worker is missing; repair the application installation") and makes an empty host that
// lives until Close or until `stop` is requested. No process starts. The host ignores SIGPIPE
// for the whole process, so that a vanished worker is an error on its pipe.
base::Result<std::unique_ptr<EngineHost>> NewIsolatedEngineHost(std::stop_token stop, const std::string& worker_path,
                                                                 EngineHostOptions options = {});

// The coverage of a service without an engine host: only `limited` true.
base::json::Value Coverage(const EngineHost* host);

// Reads one engine file: a regular file of at most 16 MiB ("engine must be a regular file of at
// most 16 MiB") that does not grow while it is read ("engine changed while being read").
base::Result<std::string> ReadEngineFile(const std::string& path);

// The maintenance task's watch over the rejections and resource stops: "decoy.throttled" when at
// least 3 refusals or one resource stop came since the last check, at most every 5 minutes.
class CoverageMonitor {
 public:
  void Check(const EngineHost* host, const diagnostics::Logger& log, base::Time now);

 private:
  int64_t rejections_ = 0, kills_ = 0;
  base::Time last_;
};

}  // namespace core
