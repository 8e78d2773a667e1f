#include "core/enginehost/worker.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/random.h"
#include "base/sync.h"
#include "core/enginehost/enginehost.h"
#include "engineipc/codec.h"
#include "engineipc/validate.h"
#include "workersandbox/sandbox.h"
#include "workersandbox/usage.h"

namespace core {
namespace {

constexpr auto kSample = std::chrono::milliseconds(50);
constexpr size_t kMaxCallInput = 131072;

// The worker's whole environment: its runtime on one processor with a soft memory limit of
// 96 MiB, bounds it never widens; nothing of ours is passed on. An origin adds kBindAtLoad.
const std::vector<std::string>& WorkerEnvironment() {
  static const std::vector<std::string> env = {
      std::string(workersandbox::kProcessorsVariable) + "=" + std::to_string(workersandbox::kProcessors),
      std::string(workersandbox::kMemoryVariable) + "=" + std::to_string(workersandbox::kMemoryMiB)};
  return env;
}

// What the loader reads to bind every library call at load instead of at its first use.
constexpr std::string_view kBindAtLoad = "LD_BIND_NOW=1";

constexpr std::string_view kDirPrefix = "vellastone-engine-";

std::string WorkerRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// A fresh private directory "vellastone-engine-<service pid>-<digits>" in TMPDIR, else /tmp.
base::Result<std::string> MakeWorkerDir() {
  const std::string root = WorkerRoot();
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string digits;
    for (uint8_t b : base::RandomBytes(10)) digits += static_cast<char>('0' + b % 10);
    const std::string dir = base::JoinPath(root, std::string(kDirPrefix) + std::to_string(getpid()) + "-" + digits);
    if (mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return base::Fail(base::Error::Sys("make worker directory", errno));
  }
  return base::Fail("make worker directory: no free name");
}

void RemoveDir(const std::string& dir) {
  // A worker's directory is empty as a rule (its sandbox writes nothing): one rmdir.
  if (rmdir(dir.c_str()) == 0 || errno == ENOENT) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The working directories of the running processes that this account may look at.
std::set<std::string> WorkingDirectories() {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    char buf[PATH_MAX];
    const ssize_t n = readlink(("/proc/" + name + "/cwd").c_str(), buf, sizeof buf);
    if (n > 0 && static_cast<size_t>(n) < sizeof buf) out.emplace(buf, static_cast<size_t>(n));
  }
  return out;
}

// True unless the process is gone or only waits to be reaped.
bool ProcessRuns(pid_t pid) {
  if (pid <= 0) return false;
  auto stat = base::ReadFileLimited("/proc/" + std::to_string(pid) + "/stat", 4096, "process status too large");
  if (!stat) return kill(pid, 0) == 0 || errno == EPERM;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// The service process that made a worker directory, from its name; 0 for a name without one.
pid_t DirOwner(std::string_view name) {
  name.remove_prefix(kDirPrefix.size());
  const size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 9) return 0;
  pid_t pid = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A wait for a pipe that gives up at the deadline and notes that it did.
engineipc::WaitReady WaitUntil(Clock::time_point deadline, bool& timed_out) {
  return [deadline, &timed_out](int fd, short events) -> base::Status {
    auto ready = WaitFd(fd, events, -1, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (*ready == Wake::kTimeout) {
      timed_out = true;
      return base::Fail("deadline");
    }
    return {};
  };
}

int MillisUntil(Clock::time_point t) {
  if (t == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

}  // namespace

void RemoveWorkerDir(const std::string& dir) { RemoveDir(dir); }

void RemoveStaleWorkerDirs() {
  const std::string root = WorkerRoot();
  const std::set<std::string> in_use = WorkingDirectories();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
    const std::string name = e.path().filename();
    if (!name.starts_with(kDirPrefix)) continue;
    auto st = base::Lstat(e.path());
    if (!st || !S_ISDIR(st->st_mode) || st->st_uid != geteuid()) continue;
    // A service that still runs removes its own; a worker that still runs keeps its own.
    if (ProcessRuns(DirOwner(name)) || in_use.contains(e.path().string())) continue;
    RemoveDir(e.path());
  }
}

base::Result<std::shared_ptr<EngineWorker>> EngineWorker::Made(const Options& o) {
  std::shared_ptr<EngineWorker> w(new EngineWorker);
  w->options_ = o;
  w->deadline_.store(o.context.deadline.time_since_epoch().count());
  w->cancel_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!w->cancel_) return base::Fail(base::Error::Sys("eventfd", errno));
  w->wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!w->wake_) return base::Fail(base::Error::Sys("eventfd", errno));
  return w;
}

base::Result<std::shared_ptr<EngineWorker>> EngineWorker::Start(const Options& o) {
  auto made = Made(o);
  if (!made) return made;
  std::shared_ptr<EngineWorker> w = std::move(*made);
  auto dir = MakeWorkerDir();
  if (!dir) return std::unexpected(dir.error());
  w->dir_ = *dir;
  base::SpawnOptions spawn;
  spawn.path = o.path;
  spawn.args = {o.path};
  spawn.env = WorkerEnvironment();
  spawn.in.mode = spawn.out.mode = base::SpawnOptions::Stdio::kPipe;
  // An origin's input is a socket, which passes descriptors both ways.
  base::Fd control, theirs;
  if (o.origin) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
      RemoveDir(w->dir_);
      return base::Fail(base::Error::Sys("socketpair", errno));
    }
    control.reset(pair[0]);
    theirs.reset(pair[1]);
    spawn.args.push_back("--origin");
    // The libraries' calls bound at load: each copy would otherwise look up and bind again every
    // one it makes first, reading the libraries' symbol tables and writing their call slots.
    spawn.env->push_back(std::string(kBindAtLoad));
    spawn.in.mode = base::SpawnOptions::Stdio::kFd;
    spawn.in.fd = theirs.get();
  }
  spawn.err.mode = base::SpawnOptions::Stdio::kNull;
  spawn.dir = w->dir_;
  // A session of its own keeps the terminal's signals to the service away from the workers,
  // which the service stops itself.
  spawn.new_session = true;
  // The watch thread starts the process itself and so is its parent, for the process's whole
  // life. A thread that starts processes has every signal blocked while it does (posix_spawn),
  // and an ending child's SIGCHLD that finds its parent thread blocking it is not discarded but
  // queued for the whole service, where it interrupts another thread's socket call that has a
  // time-out (EINTR): so it was when the pool of workers booted ahead started one worker while
  // the one before ended. The watch thread starts nothing else and never blocks SIGCHLD, so its
  // child's SIGCHLD is always discarded.
  std::promise<base::Status> spawned;
  std::future<base::Status> started = spawned.get_future();
  try {
    w->watcher_ = base::TaskThreads::Shared().Run([raw = w.get(), spawn, spawned = std::move(spawned), &control]() mutable {
      // A thread starts with its creator's signal mask; this one must not block SIGCHLD.
      sigset_t chld;
      sigemptyset(&chld);
      sigaddset(&chld, SIGCHLD);
      pthread_sigmask(SIG_UNBLOCK, &chld, nullptr);
      // An exception here would leave the caller waiting for a start that never comes.
      auto child = [&]() -> base::Result<base::Child> {
        try {
          return base::Spawn(spawn);
        } catch (...) {
          return base::Fail("start worker: " + base::ExceptionText(std::current_exception()));
        }
      }();
      if (!child) {
        raw->done_.store(true);
        spawned.set_value(std::unexpected(child.error()));
        return;
      }
      raw->pid_ = child->Pid();
      raw->input_ = control ? std::move(control) : std::move(child->StdinPipe());
      raw->output_ = std::move(child->StdoutPipe());
      SetNonBlocking(raw->input_.get());
      SetNonBlocking(raw->output_.get());
      raw->child_ = std::move(*child);
      spawned.set_value({});
      raw->Watch();
    });
  } catch (const std::system_error& e) {
    RemoveDir(w->dir_);
    return base::Fail(base::Error::Sys("start worker supervisor", e.code().value()));
  }
  base::Status st = started.get();
  theirs.reset();
  if (!st) {
    w->watcher_.wait();
    RemoveDir(w->dir_);
    return std::unexpected(st.error());
  }
  EngineWorker* raw = w.get();
  w->link_.emplace(o.context.stop, [raw] { raw->Cancel(); });
  return w;
}

base::Result<std::shared_ptr<EngineWorker>> EngineWorker::Fork(EngineWorker& from, const Options& o,
                                                               Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  auto made = Made(o);
  if (!made) return made;
  std::shared_ptr<EngineWorker> w = std::move(*made);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) < 0) return base::Fail(base::Error::Sys("pipe", errno));
  base::Fd in_read(in[0]), in_write(in[1]);
  if (pipe2(out, O_CLOEXEC) < 0) return base::Fail(base::Error::Sys("pipe", errno));
  base::Fd out_read(out[0]), out_write(out[1]);
  // A private directory of its own, as a worker started afresh has.
  auto dir = MakeWorkerDir();
  if (!dir) return std::unexpected(dir.error());
  w->dir_ = *dir;
  // (A failure from here on removes it with w.)
  base::Fd dir_fd(open(w->dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return base::Fail(base::Error::Sys("open worker directory", errno));

  base::ReceivedMessage answer;
  {
    std::unique_lock lock(from.writeMu_, std::defer_lock);
    if (from.Done() || !lock.try_lock_until(deadline)) return base::Fail("engine origin stopped");
    const int theirs[] = {in_read.get(), out_write.get(), dir_fd.get()};
    if (auto sent = base::SendMessage(from.input_.get(), "c", theirs); !sent) {
      return std::unexpected(sent.error().Wrap("engine origin"));
    }
    in_read.reset();
    out_write.reset();
    dir_fd.reset();
    for (;;) {
      auto ready = WaitFd(from.input_.get(), POLLIN, from.cancel_.get(), deadline);
      if (!ready || *ready != Wake::kReady) {
        // An origin that does not answer in time cannot be asked again: its answers would be
        // out of step.
        from.Cancel();
        return base::Fail("engine origin did not answer");
      }
      auto got = base::ReceiveMessage(from.input_.get(), 256, CMSG_SPACE(sizeof(int)));
      if (!got && (got.error().Sys() == EAGAIN || got.error().Sys() == EINTR)) continue;
      if (!got || got->data.empty()) {
        from.Cancel();
        return base::Fail("engine origin stopped");
      }
      answer = std::move(*got);
      break;
    }
  }
  pid_t pid = 0;
  const std::string& text = answer.data;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (answer.fds.size() != 1 || ec != std::errc() || end != text.data() + text.size() || pid <= 0) {
    return base::Fail("engine worker: " + std::string(base::FirstChars(text, 512)));
  }
  w->pid_ = pid;
  w->forked_ = std::move(answer.fds[0]);
  w->input_ = std::move(in_write);
  w->output_ = std::move(out_read);
  SetNonBlocking(w->input_.get());
  SetNonBlocking(w->output_.get());
  try {
    w->watcher_ = base::TaskThreads::Shared().Run([raw = w.get()] { raw->Watch(); });
  } catch (const std::system_error& e) {
    (void)syscall(SYS_pidfd_send_signal, w->forked_.get(), SIGKILL, nullptr, 0);
    return base::Fail(base::Error::Sys("start worker supervisor", e.code().value()));
  }
  EngineWorker* raw = w.get();
  w->link_.emplace(o.context.stop, [raw] { raw->Cancel(); });
  return w;
}

void EngineWorker::Adopt(const Context& ctx) {
  deadline_.store(ctx.deadline.time_since_epoch().count());
  resting_.store(false);
  // The watch thread takes the new deadline and samples again from now on.
  (void)eventfd_write(wake_.get(), 1);
  link_.reset();
  link_.emplace(ctx.stop, [this] { Cancel(); });
}

void EngineWorker::Rest() {
  resting_.store(true);
  (void)eventfd_write(wake_.get(), 1);
}

EngineWorker::~EngineWorker() {
  link_.reset();
  Close();
}

void EngineWorker::Cancel() { (void)eventfd_write(cancel_.get(), 1); }

void EngineWorker::Close() {
  std::call_once(once_, [this] {
    closing_.store(true);
    Cancel();
    if (watcher_.valid()) watcher_.wait();
    if (!dirHandedOver_.load()) RemoveDir(dir_);
  });
}

std::string EngineWorker::HandOverDir() {
  dirHandedOver_.store(true);
  return dir_;
}

// The waiter and the supervisor in one: the only user of the process handle, so that a kill can
// never reach a reaped (and perhaps reused) process id. A worker whose supervision fails may not
// run on unwatched: it is killed and reaped like one over its budget, and the failure reported.
void EngineWorker::Watch() {
  bool kill = true;
  std::optional<std::string> failure;
  try {
    kill = Supervise();
  } catch (...) {
    failure = base::ExceptionText(std::current_exception());
  }
  if (forked_) {
    // The origin reaps a copy; here it is enough that it has ended.
    if (kill) (void)syscall(SYS_pidfd_send_signal, forked_.get(), SIGKILL, nullptr, 0);
    struct pollfd ended = {forked_.get(), POLLIN, 0};
    while (poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
  } else {
    if (kill) child_.Kill(SIGKILL);
    if (!child_.Reaped()) (void)child_.Wait();
  }
  done_.store(true);
  if (failure && options_.host) options_.host->TaskFailed("engine worker watch", *failure);
}

bool EngineWorker::Supervise() {
  const int pidfd = forked_ ? forked_.get() : child_.Pidfd();
  auto next_sample = Clock::now() + kSample;
  bool supervising = true, unmeasured = false;
  for (;;) {
    const auto deadline = [this] { return Clock::time_point(Clock::duration(deadline_.load())); };
    const bool resting = resting_.load();
    Clock::time_point wake = deadline();
    if (supervising && !resting) wake = std::min(wake, next_sample);
    int timeout = MillisUntil(wake);
    // Without a process descriptor the end of the process is looked for every 10 ms.
    if (pidfd < 0 && (timeout < 0 || timeout > 10)) timeout = 10;
    struct pollfd p[3] = {{cancel_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}, {pidfd, POLLIN, 0}};
    if (poll(p, pidfd >= 0 ? 3 : 2, timeout) < 0 && errno != EINTR) return true;
    if (pidfd >= 0 ? p[2].revents != 0 : child_.WaitFor(Clock::duration::zero()).value_or(std::nullopt).has_value()) {
      return false;
    }
    if (p[0].revents & POLLIN) return true;
    if (p[1].revents & POLLIN) {
      eventfd_t drained;
      (void)eventfd_read(wake_.get(), &drained);
    }
    const auto now = Clock::now();
    // Read again: Adopt may have moved it while the thread waited.
    if (now >= deadline()) return true;
    // A worker resting ahead of its session runs nothing until Adopt: its use was measured
    // when it had booted, and sampling it meanwhile would only wake the service 20 times a
    // second for every waiting worker.
    if (resting_.load()) {
      next_sample = now + kSample;
      continue;
    }
    if (!supervising || now < next_sample) continue;
    if (closing_.load()) {
      supervising = false;
      continue;
    }
    // A worker whose use cannot be measured for 50 ms after a failed sample counts as over its
    // budget, unless it ended meanwhile.
    bool over = unmeasured;
    if (!over) {
      auto use = workersandbox::Usage(pid_);
      if (!use) {
        unmeasured = true;
        next_sample = now + kSample;
        continue;
      }
      over = use->residentBytes > options_.memoryBudget || use->threads > options_.threadBudget;
    }
    if (over) {
      options_.host->ResourceStopped(base::Now().Unix());
      return true;
    }
    next_sample = std::max(next_sample + kSample, now);
  }
}

base::Result<engineipc::Reply> EngineWorker::Exchange(const WriteStep& write, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  bool timed_out = false;
  const engineipc::WaitReady wait = WaitUntil(deadline, timed_out);
  const auto failed = [&]() -> base::Result<engineipc::Reply> {
    if (timed_out) {
      Cancel();
      return base::Fail("engine worker exceeded its execution deadline");
    }
    return base::Fail("isolated engine stopped or returned invalid output");
  };
  if (!write(wait)) return failed();
  auto frame = engineipc::Read(output_.get(), engineipc::kMaxEnvelope, wait);
  if (!frame) return failed();
  engineipc::Reply reply;
  if (!base::json::Decode(*frame, reply, false)) return failed();
  if (!reply.error.empty()) return base::Fail("engine worker: " + std::string(base::FirstChars(reply.error, 512)));
  return reply;
}

base::Status EngineWorker::Send(const engineipc::Request& r, int stop_fd) {
  std::lock_guard lock(writeMu_);
  const engineipc::WaitReady wait = [stop_fd](int fd, short events) -> base::Status {
    auto w = WaitFd(fd, events, stop_fd, Clock::time_point::max());
    if (!w) return std::unexpected(w.error());
    if (*w == Wake::kStopped) return base::Fail(kCanceled);
    return {};
  };
  return engineipc::SendJSON(input_.get(), base::json::Encode(r), wait);
}

base::Status EngineWorker::SendWithin(Clock::duration limit, const engineipc::Request& r) {
  const auto deadline = Clock::now() + limit;
  const auto expired = [&]() -> base::Status {
    Cancel();
    return base::Fail("engine admission deadline exceeded");
  };
  if (Done()) return base::Fail("engine stopped before admission");
  std::unique_lock lock(writeMu_, std::defer_lock);
  if (!lock.try_lock_until(deadline)) return expired();
  bool timed_out = false;
  const engineipc::WaitReady wait = WaitUntil(deadline, timed_out);
  if (engineipc::SendJSON(input_.get(), base::json::Encode(r), wait)) return {};
  if (timed_out) return expired();
  return base::Fail("engine stopped before admission");
}

base::Result<sdk::Output> EngineWorker::Call(const engineipc::Limits& limits, const sdk::Input& in) {
  if (base::json::Encode(in).size() > kMaxCallInput) return base::Fail("engine input too large");
  const engineipc::Limits eff = limits.Effective();
  engineipc::Request req;
  req.kind = engineipc::kRequestCall;
  req.input = in;
  const std::string json = base::json::Encode(req);
  auto reply = Exchange(
      [&](const engineipc::WaitReady& wait) { return engineipc::SendJSON(input_.get(), json, wait); },
      std::chrono::milliseconds(eff.callTimeoutMs) + std::chrono::seconds(1));
  if (!reply) return std::unexpected(reply.error());
  VS_TRY(engineipc::ValidateOutput(reply->output));
  return std::move(reply->output);
}

}  // namespace core
