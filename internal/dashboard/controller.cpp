#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "applifecycle/applifecycle.h"
#include "base/build.h"
#include "base/file.h"
#include "base/strings.h"
#include "core/config/validate.h"
#include "core/ipc/ipc.h"
#include "dashboard/dashboard.h"
#include "dashboard/startup.h"
#include "instance/instance.h"

namespace dashboard {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kSocketProbe = 300ms;
constexpr int64_t kLastWordsBytes = 4096;
constexpr size_t kMaxReason = 300;

// A marker that an outside launcher writes counts as present unless it plainly does not exist.
bool MarkerPresent(const std::string& path) {
  struct stat st {};
  return !(::lstat(path.c_str(), &st) != 0 && errno == ENOENT);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The last line the service wrote to its log from offset on, read from the final 4 KiB at most:
// a service that refuses to start ends by printing its reason there. Empty when it wrote none.
std::string LastWords(const std::string& log_path, int64_t offset) {
  base::Fd fd(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_size <= offset) return "";
  const int64_t start = std::max<int64_t>(offset, st.st_size - kLastWordsBytes);
  std::string text(static_cast<size_t>(st.st_size - start), '\0');
  const ssize_t n = ::pread(fd.get(), text.data(), text.size(), start);
  if (n <= 0) return "";
  text.resize(static_cast<size_t>(n));
  const std::vector<std::string> lines = base::Split(text, '\n');
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::string words(base::TrimSpace(*line));
    if (words.empty()) continue;
    std::replace_if(words.begin(), words.end(), [](char c) { return base::HasControl(std::string_view(&c, 1)); }, ' ');
    return std::string(base::FirstBytes(base::ToValidUTF8(words), kMaxReason));
  }
  return "";
}

int64_t Member(const base::json::Value& status, const char* name) {
  auto it = status.find(name);
  return it != status.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// The events that the service holds in memory for a storage fault, which its stop takes with it.
// Those only on their way to the database, or waiting for a reader to let go of it, are saved
// as it stops.
int64_t HeldEvents(const base::json::Value& status) {
  auto it = status.find("eventStorage");
  if (it == status.end() || !it->is_object()) return 0;
  const auto error = it->find("error");
  const auto reader = it->find("logHeld");
  const bool fault = error != it->end() && error->is_string() && !error->get<std::string>().empty() &&
                     !(reader != it->end() && reader->is_boolean() && reader->get<bool>());
  return fault ? Member(*it, "held") : 0;
}

}  // namespace

// The service this dashboard started: the reaper task owns the process and reports its end.
struct Controller::ChildState {
  pid_t pid = -1;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<base::ExitStatus> exit;  // how it ended, once reaped

  // Waits at most d for the process to end; true when it has.
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return done; });
  }
  void Signal(int sig) {
    std::lock_guard lock(mu);
    if (!done) ::kill(pid, sig);
  }
};

std::unique_ptr<Controller> NewController(Server& server) {
  auto exe = base::ExecutablePath();
  const std::string dir = exe ? base::DirName(*exe) : ".";
  return std::make_unique<Controller>(server, base::JoinPath(dir, "vellastone-pot"));
}

Controller::Controller(Server& server, std::string executable) : s_(server), executable_(std::move(executable)) {}

base::Status RuntimeCompatibility(const base::json::Value& status, const std::string& data_dir) {
  const int64_t build = Member(status, "build");
  const int64_t api = Member(status, "apiVersion");
  std::string profile;
  if (auto it = status.find("profileIdentity"); it != status.end() && it->is_string()) profile = it->get<std::string>();
  if (build > 0 && build != base::kBuild) {
    return base::Failf(
        "The monitoring service is build {}; this app is build {}. Quit older app windows, then use Repair connection",
        build, base::kBuild);
  }
  if (api > 1) return base::Fail("The monitoring API is incompatible with this app; install matching components");
  if (!profile.empty() && profile != core::ProfileIdentity(data_dir)) {
    return base::Fail("The monitoring service belongs to a different profile; restart the installed application");
  }
  return {};
}

RuntimeState Controller::State() {
  RuntimeState st;
  st.stoppedByUser = Exists(base::JoinPath(s_.Dir, "service.disabled"));
  std::string detail;
  {
    std::lock_guard lock(mu_);
    st.busy = busy_;
    detail = detail_;
    st.stoppedByUser = st.stoppedByUser || unmarkedStop_;
    st.lastRunLoss = runLoss_;
    st.restartWaiting = restartWaiting_;
  }
  if (st.busy) {
    st.state = "starting";
    st.detail = "Connecting to the monitoring service…";
    return st;
  }
  if (auto status = s_.Status()) {
    st.running = true;
    st.state = "ready";
    if (auto compatible = RuntimeCompatibility(*status, s_.Dir); !compatible) {
      st.state = "incompatible";
      st.detail = compatible.error().Message();
    }
    return st;
  }
  st.detail = detail;
  if (st.stoppedByUser) {
    st.state = "stopped";
  } else if (s_.Client.SocketActive(kSocketProbe)) {
    st.state = "unresponsive";
    if (st.detail.empty()) st.detail = "The service is present but is not responding. Try Repair connection.";
  } else {
    st.state = "unavailable";
  }
  return st;
}

void Controller::AutoStart() {
  if (MarkerPresent(base::JoinPath(s_.Dir, "uninstall.pending")) ||
      MarkerPresent(base::JoinPath(s_.Dir, "native-update.pending"))) {
    return;
  }
  if (auto own = base::ExecutablePath()) MigrateLegacyStartup(NewStartupRegistration(s_.Dir, executable_), *own, s_.Log);
  {
    // Only actions change unmarkedStop_, under actionMu_; one that runs now decides for itself.
    std::unique_lock action(actionMu_, std::try_to_lock);
    if (!action.owns_lock()) return;
    bool unmarked = false;
    {
      std::lock_guard lock(mu_);
      unmarked = unmarkedStop_;
    }
    if (unmarked) {
      // Written once there is room, the marker keeps the stop past this dashboard's run too.
      if (applifecycle::MarkStopped(s_.Dir)) {
        std::lock_guard lock(mu_);
        unmarkedStop_ = false;
      }
      return;
    }
  }
  struct stat st {};
  if (!(::stat(base::JoinPath(s_.Dir, "service.disabled").c_str(), &st) != 0 && errno == ENOENT)) return;
  auto status = s_.Status();
  if (!status) {
    (void)Action("start");
    return;
  }
  const int64_t build = Member(*status, "build");
  const bool older = build > 0 && build < base::kBuild;
  // A restart would throw away what the service holds for a storage fault: it waits for the
  // events to be saved, or for the fault to pass.
  const bool wait = older && HeldEvents(*status) > 0;
  {
    std::lock_guard lock(mu_);
    restartWaiting_ = wait;
  }
  if (older && !wait) (void)Action("restart");
}

bool Controller::RestartWaiting() {
  std::lock_guard lock(mu_);
  return restartWaiting_;
}

void Controller::NoteRunLoss() {
  int64_t lost = 0;
  {
    std::lock_guard lock(mu_);
    if (lossNoted_ || !runLoss_) return;
    lost = runLoss_->lost;
  }
  // The service's own record of the loss may have found no room on the same disk.
  if (!s_.Log.Record("service.events_lost", {.count = lost})) return;
  std::lock_guard lock(mu_);
  if (runLoss_ && runLoss_->lost == lost) lossNoted_ = true;
}

base::Status Controller::Action(const std::string& name) {
  if (name != "stop" && (MarkerPresent(base::JoinPath(s_.Dir, "uninstall.pending")) ||
                         MarkerPresent(base::JoinPath(s_.Dir, "native-update.pending")))) {
    return base::Fail("Vellastone is being updated or uninstalled");
  }
  std::unique_lock action(actionMu_, std::try_to_lock);
  if (!action.owns_lock()) return base::Fail("A service action is already in progress. Please wait");
  auto lifecycle = instance::Lock(base::JoinPath(s_.Dir, "lifecycle.lock"));
  if (!lifecycle) return std::unexpected(lifecycle.error());
  {
    std::lock_guard lock(mu_);
    busy_ = true;
    detail_.clear();
  }
  s_.Log.Record("service." + name);
  const std::string marker = base::JoinPath(s_.Dir, "service.disabled");
  const bool was_disabled = Exists(marker);

  base::Status result;
  bool unreached = false, unmarked = false;
  std::optional<RunLoss> loss;
  if (name == "stop") {
    result = Stop(unreached, unmarked, loss);
  } else if (name == "start") {
    result = Start();
  } else if (name == "repair" || name == "restart") {
    result = Stop(unreached, unmarked, loss);
    if (result) result = Start();
  } else {
    result = base::Fail("unknown service action");
  }
  // A failed restart never leaves the service marked as stopped by the user when it was not
  // before. A failed stop undoes its marker only when the service that still runs never got the
  // stop: one it accepted, and may carry out late, must not start again at the next tick.
  if (!result && !was_disabled && (name == "repair" || name == "restart" || (name == "stop" && unreached))) {
    ::unlink(marker.c_str());
  }
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    detail_ = result ? "" : result.error().Message();
    if (name != "stop") {
      // Monitoring was started again, or asked to be: the last stop is over.
      unmarkedStop_ = false;
      restartWaiting_ = false;
    } else {
      // A stop that the service never got was undone above, and is none to keep.
      unmarkedStop_ = unmarked && (result || !unreached);
    }
    // A run's loss outlasts the start after it: only a newer one replaces it.
    if (loss && loss->lost > 0) {
      loss->action = name;
      runLoss_ = std::move(loss);
      lossNoted_ = false;
    }
  }
  NoteRunLoss();
  s_.Log.Record(result ? "service.action_ok" : "service.action_failed");
  return result;
}

bool Controller::ChildRunning() { return child_ && !child_->WaitFor(0ms); }

void Controller::StopStarted() {
  std::lock_guard action(actionMu_);
  if (!ChildRunning()) return;
  child_->Signal(SIGINT);
  if (child_->WaitFor(12s)) return;
  child_->Signal(SIGKILL);
  (void)child_->WaitFor(3s);
}

pid_t Controller::StartedPid() {
  std::lock_guard spawning(childMu_);
  return ChildRunning() ? child_->pid : 0;
}

base::Status Controller::Start() {
  if (auto status = s_.Status()) return RuntimeCompatibility(*status, s_.Dir);
  if (s_.Client.SocketActive(kSocketProbe)) {
    return base::Fail(
        "A monitoring service is still starting or is not responding. Try Repair connection; do not open another "
        "copy of Vellastone");
  }
  if (child_ && !child_->WaitFor(300ms)) {
    return base::Fail("The service is still starting. Wait a moment or use Repair connection");
  }
  const std::string marker = base::JoinPath(s_.Dir, "service.disabled");
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return base::Fail(base::Error::Sys("remove " + marker, errno));
  const std::string log_path = base::JoinPath(s_.Dir, "service.log");
  base::Fd log(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!log) return base::Fail(base::Error::Sys("open " + log_path, errno));
  struct stat before {};
  const int64_t written_from = ::fstat(log.get(), &before) == 0 ? before.st_size : 0;

  base::SpawnOptions o;
  o.path = executable_;
  o.args = {executable_, "--data", s_.Dir};
  o.in.mode = base::SpawnOptions::Stdio::kNull;
  o.out.mode = base::SpawnOptions::Stdio::kFd;
  o.out.fd = log.get();
  o.err.mode = base::SpawnOptions::Stdio::kFd;
  o.err.fd = log.get();
  o.new_session = true;
  auto child = std::make_shared<ChildState>();
  // A caller of StartedPid meanwhile waits for the process to be known.
  std::unique_lock spawning(childMu_);
  auto spawned = base::Spawn(o);
  if (!spawned) return base::Fail("Monitoring could not start. Repair or reinstall Vellastone, then try again.");
  child->pid = spawned->Pid();
  child_ = child;
  spawning.unlock();
  // The reaper owns the process; it is detached so that the service outlives this dashboard.
  std::thread([child, process = std::move(*spawned)]() mutable {
    auto exit = process.Wait();
    std::lock_guard lock(child->mu);
    if (exit) child->exit = *exit;
    child->done = true;
    child->cv.notify_all();
  }).detach();

  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    if (s_.Status()) return EchoKeptValues(log_path, written_from);
    if (child->WaitFor(100ms)) {
      if (s_.Status()) return EchoKeptValues(log_path, written_from);
      return base::Fail(CouldNotStart(*child, log_path, written_from));
    }
  }
  return base::Fail("Monitoring did not become ready. Open Support to review the debug logs or report a bug.");
}

base::Status Controller::EchoKeptValues(const std::string& log_path, int64_t written_from) {
  // The service tells of them as it starts, before it answers; they are in its log by now.
  base::Fd log(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!log || ::lseek(log.get(), written_from, SEEK_SET) != written_from) return {};
  const std::string text = base::ReadAllLimited(log.get(), 1 << 16, "service log").value_or("");
  for (const std::string& line : base::Split(text, '\n')) {
    if (line.find(core::kKeptNotice) != std::string::npos) std::fprintf(stderr, "%s\n", line.c_str());
  }
  return {};
}

std::string Controller::CouldNotStart(ChildState& child, const std::string& log_path, int64_t written_from) {
  std::string message = "Monitoring could not start. Open Support to review the debug logs or report a bug.";
  std::optional<base::ExitStatus> exit;
  {
    std::lock_guard lock(child.mu);
    exit = child.exit;
  }
  // A service that ends by a signal, or well, leaves no reason of its own.
  if (!exit || !exit->exited || exit->code == 0) return message;
  const std::string reason = LastWords(log_path, written_from);
  // On a disk without room the service's own words may not have reached its log.
  const std::string full = applifecycle::FullDiskRefusal(s_.Dir);
  const std::string said(base::FirstBytes(base::ToValidUTF8(full), kMaxReason));
  if (reason == said || (reason.empty() && applifecycle::DiskNearlyFull(s_.Dir))) {
    return "Monitoring could not start: " + full + ".";
  }
  if (reason.empty()) return message;
  message += " The service reported: " + reason + (reason.ends_with('.') ? "" : ".");
  if (reason == core::kSharedDirectoryRefusal) {
    const std::string dir = base::DirName(core::IPCPath(s_.Dir));
    message += fmt::format(" Make {} private to your account (chmod 700 {}), then start monitoring again.", dir,
                           base::ShellQuote(dir));
  }
  return message;
}

base::Status Controller::Stop(bool& unreached, bool& unmarked, std::optional<RunLoss>& loss) {
  unreached = false;
  // The marker only keeps the service from starting automatically: a stop that cannot write it
  // goes on, so that stopping never needs room on the disk.
  unmarked = !applifecycle::MarkStopped(s_.Dir);
  if (unmarked) s_.Log.Record("service.stop_unmarked");
  if (auto status = s_.Status()) {
    ServiceRequest stop;
    stop.method = "POST";
    stop.target = "/api/v1/runtime/stop";
    stop.timeout = 15s;
    stop.limit = 4096;
    auto reply = s_.Client.SendNow(stop);
    if (!reply) return base::Fail(reply.error().Wrap("Could not stop monitoring"));
    if (reply->status != 202) {
      unreached = true;
      return base::Fail("This service needs an application update before it can be stopped here");
    }
    // The service is gone once it has stopped, and its disk may have no room to tell of what it
    // held: the count it gave just now is what the owner learns, with what it had lost before.
    loss = RunLoss{.held = HeldEvents(*status), .ended = base::Now()};
    if (auto storage = status->find("eventStorage"); storage != status->end() && storage->is_object()) {
      loss->lost = Member(*storage, "lost");
    }
    loss->lost += loss->held;
    if (auto started = status->find("started"); started != status->end() && started->is_string()) {
      if (auto t = base::Time::Parse(started->get<std::string>())) loss->started = *t;
    }
    const auto deadline = Clock::now() + 12s;
    while (Clock::now() < deadline) {
      if (!s_.Client.SocketActive(kSocketProbe)) {
        auto owner = instance::Lock(base::JoinPath(s_.Dir, "service-owner.lock"));
        if (owner) return {};
      }
      std::this_thread::sleep_for(100ms);
    }
    return base::Fail("Monitoring is still shutting down. Wait a moment, then try again.");
  }
  if (ChildRunning()) {
    child_->Signal(SIGINT);
    if (!child_->WaitFor(3s)) {
      child_->Signal(SIGKILL);
      if (!child_->WaitFor(3s)) return base::Fail("The service has not exited yet. Wait before trying again");
    }
  }
  if (s_.Client.SocketActive(kSocketProbe)) {
    unreached = true;
    return base::Fail(
        "Another copy of Vellastone owns an unresponsive service. Quit that copy, then try Repair connection again. "
        "Your data is preserved");
  }
  return {};
}

}  // namespace dashboard
