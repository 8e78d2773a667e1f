// Workers booted ahead of their sessions. For the decoys the host keeps warm, a worker waits
// already started, sandboxed and booted, its engines compiled and instantiated; a session of that
// decoy takes it instead of starting one, and another is booted in the background. A waiting
// worker serves exactly one session: once taken it is never handed out again.
//
// With copies (Options::fork), every decoy kept warm has an origin (decoys that run the same
// engines alike share one), booted once, that makes a copy of itself for each session in about a
// millisecond; so a decoy touched after others, as a scanner touches them one after another, is
// served by a copy made for its session rather than by a worker booted from nothing. An origin
// serves no session; it is replaced a little before its limits' sessionSeconds end it, so that a
// decoy is never without one for long.
//
// They are bounded: at most `maxWaiting` waiting workers in all (the decoys whose sessions came
// last are kept first; before any session, the order given), one for each decoy but for a decoy
// whose sessions come faster than its waiting worker is replaced, which keeps the room left over
// for a while (with copies of origins only, which cost a fork each); at most `maxOrigins` origins,
// in the same order; the memory of the waiting workers and origins together within
// `memoryBudget`, a decoy visited later taking the room of the origins of those visited longest
// ago; and none booted while the admitted workers and the waiting ones fill the host's places. A
// waiting worker gives way when an admission fills them: a boot under way is stopped first, then
// the waiting worker of the decoy visited longest ago is dropped. A waiting worker lives at most
// its limits' sessionSeconds; it is retired a little before, so that a session never takes one
// that is about to end. Package-private.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "core/enginehost/wait.h"
#include "engineipc/limits.h"

namespace core {

class EngineWorker;

class WorkersAhead {
 public:
  // One decoy to keep a worker waiting for: its admission key (the decoy's id, or a shared
  // listener's key), its engine files (every engine of the route set on a shared listener, in
  // route order), whether it routes, and its effective limits.
  struct Decoy {
    std::string key;
    std::vector<std::string> enginePaths;
    bool routing = false;
    engineipc::Limits limits;
    // Its EnginesKey, filled by Keep: the booting thread looks at it several times a round.
    std::string engines;
    bool operator==(const Decoy&) const = default;
  };
  struct Options {
    // Boots a worker ahead with the engine bytes, in order (an origin when `origin`); a stop of
    // `stop` ends it.
    std::function<base::Result<std::shared_ptr<EngineWorker>>(std::stop_token stop, const std::vector<std::string>& engines,
                                                               bool routing, const engineipc::Limits& limits, bool origin)>
        boot;
    // A copy of a booted origin, booted as it is. When set, each decoy's waiting worker is such a
    // copy, made in about a millisecond instead of a boot (its engines compiled and instantiated
    // in the origin once), and the decoys without a waiting worker keep an origin too, for the
    // copies their sessions make (Copy). An origin counts in the memory, not in the places, and
    // goes when no decoy runs its engine files with its limits any more, when it ends, or when it
    // is due to retire like a waiting worker, once its replacement is booted. Without it every
    // waiting worker is booted afresh, and there are no origins.
    std::function<base::Result<std::shared_ptr<EngineWorker>>(std::stop_token stop, EngineWorker& origin,
                                                               const engineipc::Limits& limits)>
        fork;
    // The workers admitted now, and the places there are.
    std::function<int64_t()> admitted;
    int64_t places = 8;
    size_t maxWaiting = 4;
    // Origins kept, for the most preferred decoys; at least maxWaiting.
    size_t maxOrigins = 32;
    // Counted as what each holds of its own: a waiting copy its private pages, an origin its
    // anonymous pages and page tables (its program's file pages are shared with every worker), a
    // worker booted afresh its resident memory.
    uint64_t memoryBudget = 64ull << 20;
  };
  // A taken worker with the SHA-256 digests of the engine bytes it was booted with.
  struct Taken {
    std::shared_ptr<EngineWorker> worker;
    std::vector<std::string> digests;
  };

  explicit WorkersAhead(Options o);
  // Close.
  ~WorkersAhead();
  WorkersAhead(const WorkersAhead&) = delete;
  WorkersAhead& operator=(const WorkersAhead&) = delete;

  // The decoys to keep workers waiting for, in the order to prefer them before their sessions
  // come. A waiting worker of a decoy no longer named, or named with other engine files or other
  // limits, is dropped.
  void Keep(std::vector<Decoy> decoys);
  // For a session of decoy `key` that runs these engine files with these limits: its waiting
  // worker, when one waits that was booted with them and the files have not changed since; the
  // taker owns it from now on. Without one, nullopt. Either way the decoy counts as visited now.
  // When an origin of these engines is kept, the caller asks for a copy of it (Copy) next, and the
  // booting thread, which forks the decoy's next waiting copy from the same origin, is woken then.
  std::optional<Taken> Take(const std::string& key, const std::vector<std::string>& engine_paths, bool routing,
                            const engineipc::Limits& limits);
  // For a session that found no waiting worker: a copy of the origin of its engine files and
  // limits made now, on the caller's thread, when one is kept and the files have not changed since
  // it booted. It is no waiting worker: it holds the session's admission place, not one of the
  // waiting workers' places or their memory. Sessions of several origins make their copies side
  // by side; those of one origin one after another, each in about a millisecond. Without one,
  // nullopt, and the caller starts a worker afresh.
  std::optional<Taken> Copy(const std::vector<std::string>& engine_paths, bool routing,
                            const engineipc::Limits& limits);
  // Drops waiting workers while they and the admitted ones fill more than the places; the one
  // of `admitted_key` last, since its session may be about to take it. Cheap: the dropped ones
  // are killed at once and reaped by the booting thread. Safe under the host's lock.
  void GiveWay(const std::string& admitted_key = "");
  // Waiting workers, and their resident memory with their origins', as measured when each was
  // booted (a copy's: what it holds alone).
  size_t Waiting() const;
  uint64_t Memory() const;
  // The origins kept now.
  size_t Origins() const;
  // Stops booting and drops every waiting worker; later calls find none.
  void Close();

 private:
  // What identifies an engine file's bytes without reading them.
  struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileStamp&) const = default;
  };
  struct Waiter {
    Decoy decoy;
    std::vector<std::string> digests;
    std::vector<FileStamp> stamps;
    std::shared_ptr<EngineWorker> worker;
    uint64_t memory = 0;
    Clock::time_point retireAt;
    // An origin: when its replacement is booted, ahead of retireAt.
    Clock::time_point renewAt;
  };
  using Pool = std::multimap<std::string, Waiter>;  // by decoy key, or for origins by EnginesKey
  // What an origin is kept for: the engine files, routing and limits it was booted with. Decoys
  // that run the same engines alike (a shared web port's route set on its plain and its TLS
  // port) have one origin.
  static std::string EnginesKey(const std::vector<std::string>& engine_paths, bool routing,
                                const engineipc::Limits& effective);
  static base::Result<std::vector<FileStamp>> Stamps(const std::vector<std::string>& paths);
  // A waiting worker or origin may serve a session of these engine files, unchanged since it
  // booted, with these limits, while it runs and before it is due to retire.
  static bool Fits(const Waiter& w, const std::vector<FileStamp>& stamps, const std::vector<std::string>& engine_paths,
                   bool routing, const engineipc::Limits& effective, Clock::time_point now);
  // Boots a worker for decoy (an origin when origin) from its engine files, which must not change
  // meanwhile: its digests and stamps in w; false when it could not.
  bool BootFromFiles(std::stop_token stop, const Decoy& decoy, const std::vector<FileStamp>& before, bool origin,
                     Waiter& w);

  void Run(std::stop_token stop);
  // Under mu_: moves to retired_ the waiting workers and origins that ended, are due to retire,
  // or whose decoy is no longer among those that may have one.
  void Prune(Clock::time_point now);
  // Under mu_: the decoys, most preferred first (the last visited, then the order given).
  std::vector<const Decoy*> Preferred() const;
  // Under mu_: the decoys that may have a waiting worker, most preferred first.
  std::vector<const Decoy*> Wanted() const;
  // Under mu_: the decoys whose engines may have an origin, most preferred first.
  std::vector<const Decoy*> WithOrigins() const;
  // Under mu_: how many waiting workers the wanted decoy `key` may have now.
  size_t Share(const std::string& key, const std::vector<const Decoy*>& wanted, Clock::time_point now) const;
  // Under mu_: whether one more waiting worker of `key` may be kept now, within its share and
  // within maxWaiting in all.
  bool MayAdd(const std::string& key, const std::vector<const Decoy*>& wanted, Clock::time_point now) const;
  // Under mu_: the engines of the origins that may be kept, most preferred first (an origin ranks
  // as the most preferred of the decoys that run its engines).
  std::vector<std::string> OriginRanks() const;
  // Under mu_: the memory the waiting workers and origins hold, but for the origin of `except`.
  uint64_t Held(const std::string& except = "") const;
  // Under mu_: the memory the origins less preferred than that of `engines` hold.
  uint64_t Yielding(const std::string& engines) const;
  // Under mu_: frees room for `need` bytes more by retiring the origins less preferred than that
  // of `engines`, the least preferred first, when that is enough; whether it fits then.
  bool MakeRoom(const std::string& engines, uint64_t held, uint64_t need);
  // Under mu_: the next decoy to boot for, and whether only its origin is booted.
  struct Next {
    const Decoy* decoy = nullptr;
    bool originOnly = false;
  };
  Next NextToBoot(Clock::time_point now) const;
  // Under mu_: the waiting worker (or origin) of `it` in `from` is killed and handed to the
  // booting thread to reap.
  void Retire(Pool::iterator it);
  void Retire(Pool& from, Pool::iterator it);
  void Boot(std::unique_lock<std::mutex>& lock, const Decoy& decoy, bool origin_only);
  // The SHA-256 digest of an engine file's bytes: the one remembered from its last boot while its
  // stamp is unchanged. Only the booting thread calls it.
  std::string Digest(const std::string& path, const FileStamp& stamp, std::string_view bytes);

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::vector<Decoy> decoys_;
  std::vector<std::string> visited_;       // decoy keys, the last visited first
  Pool waiting_;
  Pool origins_;  // one for each engine set the decoys run, with Options::fork
  // Decoys whose session found no waiting worker, with copies of an origin: until when they keep
  // the room of the other decoys' waiting workers.
  std::map<std::string, Clock::time_point> busy_;
  // The booting thread's: each engine file's stamp and digest at its last boot.
  std::map<std::string, std::pair<FileStamp, std::string>> digests_;
  std::vector<std::shared_ptr<EngineWorker>> retired_;  // killed, for the booting thread to reap
  // Decoys whose last worker could not be kept (it did not boot, or over the memory budget): not
  // booted again before this time.
  std::map<std::string, Clock::time_point> pause_;
  // Each origin's memory at its last boot, by its engines: an origin that would not fit is not
  // booted again until room is made for it.
  std::map<std::string, uint64_t> originMemory_;
  // The boot under way, if any: it counts as a waiting worker, and giving way stops it first.
  bool booting_ = false;
  std::stop_source bootStop_;
  bool changed_ = false;  // something for the booting thread since it last looked
  bool closed_ = false;
  std::jthread thread_;
};

}  // namespace core
