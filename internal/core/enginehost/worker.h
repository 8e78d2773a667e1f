// One running worker process: started with two pipes and a private directory, watched by a
// thread of its own that reaps it, samples its memory and threads every 50 ms, and kills it when
// its context ends, its deadline passes or it outgrows its budget. Package-private.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <future>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/process.h"
#include "core/enginehost/wait.h"
#include "engineipc/frame.h"
#include "engineipc/limits.h"
#include "engineipc/messages.h"
#include "sdk/abi.h"

namespace core {

class EngineHost;

// Removes the private directories "vellastone-engine-*" of this account that were left behind
// by a service that died without removing them: those whose service no longer runs and that no
// running process works in. Called when the host is made, before any worker of its own starts.
void RemoveStaleWorkerDirs();
// Removes a worker's private directory and what it holds.
void RemoveWorkerDir(const std::string& dir);

class EngineWorker {
 public:
  struct Options {
    std::string path;                // the worker program
    Context context;                 // the worker ends with it
    EngineHost* host = nullptr;      // counts the supervisor's kills; outlives the worker
    uint64_t memoryBudget = 0;
    int64_t threadBudget = 0;
    // An origin: started with "--origin" and a Unix socket as its standard input, from which
    // Fork makes copies once it is booted (moduleworker's Run).
    bool origin = false;
  };

  // Makes the directory, starts the process and its watch thread; not yet booted.
  static base::Result<std::shared_ptr<EngineWorker>> Start(const Options& o);
  // A copy of the booted origin `from`, itself booted as the origin was, in a private directory
  // of its own, watched like any worker but through a process descriptor, since the origin is
  // its parent and reaps it. Within `limit`; "engine worker: " and the origin's text when the
  // origin could not make one.
  static base::Result<std::shared_ptr<EngineWorker>> Fork(EngineWorker& from, const Options& o,
                                                          Clock::duration limit);
  EngineWorker(const EngineWorker&) = delete;
  EngineWorker& operator=(const EngineWorker&) = delete;
  ~EngineWorker();

  // Runs `write` and reads one reply within `limit`: "engine worker exceeded its execution
  // deadline" (the worker is killed), "isolated engine stopped or returned invalid output", or
  // "engine worker: " and the reply's error.
  using WriteStep = std::function<base::Status(const engineipc::WaitReady& wait)>;
  base::Result<engineipc::Reply> Exchange(const WriteStep& write, Clock::duration limit);

  // Writes one request under the write lock; a wait for the pipe ends when stop_fd (when not -1)
  // turns readable.
  base::Status Send(const engineipc::Request& r, int stop_fd = -1);
  // send within `limit`: "engine stopped before admission" when the worker is gone, "engine
  // admission deadline exceeded" (the worker is killed) when the time runs out.
  base::Status SendWithin(Clock::duration limit, const engineipc::Request& r);
  // One engine call in batch mode, answered within callTimeoutMs plus 1 s.
  base::Result<sdk::Output> Call(const engineipc::Limits& limits, const sdk::Input& in);

  // Hands a worker booted ahead to the session it serves: from now on it ends with ctx (its stop
  // and its deadline) in place of the context it was started with. Called once, by its owner,
  // before the session's first request.
  void Adopt(const Context& ctx);
  // Marks a worker booted ahead whose use has been measured as resting until Adopt: it waits for
  // its session and runs nothing, so its use is not sampled meanwhile.
  void Rest();

  // Ends the worker's context: the watch thread kills the process.
  void Cancel();
  // Kills and reaps the process and removes its directory (unless handed over); once, later and
  // concurrent calls wait for the first.
  void Close();
  // Hands the removal of the worker's directory to the caller, who removes it with
  // RemoveWorkerDir once the worker is closed.
  std::string HandOverDir();

  pid_t Pid() const { return pid_; }
  int Input() const { return input_.get(); }
  int Output() const { return output_.get(); }
  bool Done() const { return done_.load(); }
  const std::string& Dir() const { return dir_; }

 private:
  EngineWorker() = default;
  // Its options and the descriptors of its watch, before it has a process.
  static base::Result<std::shared_ptr<EngineWorker>> Made(const Options& o);
  void Watch();
  // The watch until the process ends (false) or must be killed (true).
  bool Supervise();

  Options options_;
  base::Child child_;  // owned by the watch thread once it runs
  base::Fd forked_;    // a copy's process descriptor; then child_ is empty
  pid_t pid_ = -1;
  base::Fd input_, output_, cancel_, wake_;
  std::string dir_;
  std::atomic<bool> done_{false}, closing_{false}, resting_{false}, dirHandedOver_{false};
  // The context's deadline, which Adopt may move; the watch thread reads it at every wake.
  std::atomic<Clock::rep> deadline_{0};
  std::once_flag once_;
  std::timed_mutex writeMu_;
  std::future<void> watcher_;  // its watch, on a thread of base::TaskThreads
  std::optional<std::stop_callback<std::function<void()>>> link_;
};

// Hands a client's bytes, a stream's pieces as its reader takes them and each datagram whole, to
// the probe that EngineHost::SetReadProbeForTesting set, if any.
void ProbeClientBytes(std::string_view bytes);

}  // namespace core
