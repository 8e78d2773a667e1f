#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>

extern char** environ;

namespace base {
namespace {

ExitStatus FromWait(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.code = WTERMSIG(status);
  }
  return s;
}

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

int64_t MillisLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max<int64_t>(0, left.count());
}

}  // namespace

std::string ExitStatus::Describe() const {
  if (exited) return "exit status " + std::to_string(code);
  const char* name = sigabbrev_np(code);
  if (code == SIGKILL) return "signal: killed";
  return std::string("signal: ") + (name ? name : std::to_string(code).c_str());
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), group_(o.group_), pidfd_(std::move(o.pidfd_)), in_(std::move(o.in_)),
      out_(std::move(o.out_)), err_(std::move(o.err_)) {
  o.pid_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0) {
      Kill(SIGKILL);
      (void)Wait();
    }
    pid_ = o.pid_;
    group_ = o.group_;
    o.pid_ = -1;
    pidfd_ = std::move(o.pidfd_);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) {
    Kill(SIGKILL);
    (void)Wait();
  }
}

void Child::Kill(int sig) {
  if (pid_ <= 0) return;
  if (group_) {
    ::kill(-pid_, sig);
  } else {
    ::kill(pid_, sig);
  }
}

Result<ExitStatus> Child::Wait() {
  if (pid_ <= 0) return Fail("wait: process already reaped");
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return Fail(Error::Sys("wait", errno));
  }
  pid_ = -1;
  pidfd_.reset();
  return FromWait(status);
}

Result<std::optional<ExitStatus>> Child::WaitFor(Duration timeout) {
  if (pid_ <= 0) return Fail("wait: process already reaped");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      pidfd_.reset();
      return std::optional<ExitStatus>(FromWait(status));
    }
    if (r < 0 && errno != EINTR) return Fail(Error::Sys("wait", errno));
    const int64_t left = MillisLeft(deadline);
    if (left == 0) return std::optional<ExitStatus>();
    if (pidfd_) {
      struct pollfd p = {pidfd_.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 5)));
    }
  }
}

namespace {

std::shared_mutex& StartLock() {
  static std::shared_mutex mu;
  return mu;
}

// When the last start returned. The child lets its parent go on once its program is loaded,
// and closes the descriptors it does not keep a moment later.
std::atomic<std::chrono::steady_clock::rep> lastStart{0};
constexpr auto kStartSettles = std::chrono::milliseconds(10);

}  // namespace

void WaitForProcessStarts() {
  std::unique_lock wait(StartLock());
  const std::chrono::steady_clock::time_point last{std::chrono::steady_clock::duration(lastStart.load())};
  if (std::chrono::steady_clock::now() < last + kStartSettles) std::this_thread::sleep_until(last + kStartSettles);
}

Result<Child> Spawn(const SpawnOptions& opts) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(b);
    }
  } cleanup{&actions, &attr};

  Child child;
  Fd child_ends[3];
  const SpawnOptions::Stream* streams[3] = {&opts.in, &opts.out, &opts.err};
  Fd* ours[3] = {&child.in_, &child.out_, &child.err_};
  for (int i = 0; i < 3; ++i) {
    const auto& s = *streams[i];
    switch (s.mode) {
      case SpawnOptions::Stdio::kInherit:
        break;
      case SpawnOptions::Stdio::kNull:
        posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case SpawnOptions::Stdio::kPipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Error::Sys("pipe", errno));
        // For standard input the child reads p[0]; for the others it writes p[1].
        Fd r(p[0]), w(p[1]);
        child_ends[i] = i == 0 ? std::move(r) : std::move(w);
        *ours[i] = i == 0 ? std::move(w) : std::move(r);
        posix_spawn_file_actions_adddup2(&actions, child_ends[i].get(), i);
        break;
      }
      case SpawnOptions::Stdio::kFd:
        posix_spawn_file_actions_adddup2(&actions, s.fd, i);
        break;
      case SpawnOptions::Stdio::kAppendFile:
        posix_spawn_file_actions_addopen(&actions, i, s.path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        break;
    }
  }
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, opts.dir.c_str());
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.new_session) flags |= POSIX_SPAWN_SETSID;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);

  auto argv = CStrings(opts.args);
  std::vector<char*> envp;
  if (opts.env) envp = CStrings(*opts.env);
  pid_t pid = -1;
  std::shared_lock starting(StartLock());
  const int rc = posix_spawn(&pid, opts.path.c_str(), &actions, &attr, argv.data(), opts.env ? envp.data() : environ);
  lastStart.store(std::chrono::steady_clock::now().time_since_epoch().count());
  starting.unlock();
  if (rc != 0) return Fail(Error::Sys("start " + opts.path, rc));
  child.pid_ = pid;
  child.group_ = opts.new_session;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) child.pidfd_.reset(pidfd);
  return child;
}

std::string LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path_env = std::getenv("PATH");
  const std::string dirs = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = JoinPath(dirs.substr(start, end - start), name);
    struct stat st {};
    if (::access(candidate.c_str(), X_OK) == 0 && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      return candidate;
    }
    start = end + 1;
  }
  return "";
}

Result<CommandOutput> RunCommand(const std::vector<std::string>& args, Duration timeout, size_t limit,
                                 std::optional<std::vector<std::string>> env, bool with_stderr) {
  if (args.empty()) return Fail("run: no command");
  SpawnOptions opts;
  opts.path = args[0];
  opts.args = args;
  opts.env = std::move(env);
  opts.out.mode = SpawnOptions::Stdio::kPipe;
  if (with_stderr) {
    // Standard error becomes a copy of standard output, which is the pipe by then.
    opts.err.mode = SpawnOptions::Stdio::kFd;
    opts.err.fd = 1;
  }
  opts.new_session = true;
  // posix_spawn does not search PATH; resolve a bare name the way a shell would.
  if (auto found = LookPath(args[0]); !found.empty()) opts.path = found;
  auto child = Spawn(opts);
  if (!child) return Fail(child.error());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  CommandOutput result;
  Fd& out = child->StdoutPipe();
  char buf[16384];
  while (out) {
    const int64_t left = MillisLeft(deadline);
    if (left == 0) {
      child->Kill(SIGKILL);
      return Failf("{}: timed out after {} ms", args[0],
                   std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    }
    struct pollfd p = {out.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.reset();
      break;
    }
    if (result.out.size() + static_cast<size_t>(n) > limit) {
      child->Kill(SIGKILL);
      return Failf("{}: output exceeds {} bytes", args[0], limit);
    }
    result.out.append(buf, static_cast<size_t>(n));
  }
  auto status = child->WaitFor(Duration(std::chrono::milliseconds(MillisLeft(deadline))));
  if (!status) return Fail(status.error());
  if (!*status) {
    child->Kill(SIGKILL);
    return Failf("{}: timed out after {} ms", args[0],
                 std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  }
  result.status = **status;
  return result;
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(Error::Sys("executable path", errno));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace base
