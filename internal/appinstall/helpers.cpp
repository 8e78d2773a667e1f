#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

#include "appinstall/installer_steps.h"
#include "appupdate/files.h"
#include "appupdate/release.h"
#include "base/json.h"
#include "base/process.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/ipc/ipc.h"
#include "desktop/endpoint.h"
#include "httpclient/httpclient.h"
#include "instance/instance.h"

namespace appinstall {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStopWait = 25s;
constexpr auto kServiceWait = 25s;
constexpr auto kDashboardWait = 20s;
constexpr size_t kDashboardReply = 4096;

constexpr char kStillStopping[] = "background service is still stopping; no application files were activated";

// The service closes its socket before its database: the data is only at rest once the process
// has let go of its owner lock.
base::Status WaitOwnerGone(const std::string& data_dir, Clock::time_point deadline) {
  const std::string owner = base::JoinPath(data_dir, "service-owner.lock");
  for (;;) {
    if (instance::Lock(owner)) return {};
    if (Clock::now() >= deadline) return base::Fail(kStillStopping);
    std::this_thread::sleep_for(50ms);
  }
}

// A dashboard's instance token: the current header, else the one of earlier dashboards.
std::string InstanceHeader(const httpclient::Response& r) {
  std::string instance = r.Header("X-Vellastone-Instance");
  return instance.empty() ? r.Header("X-Varrowe-Instance") : instance;
}

// One request to a dashboard on loopback: plain HTTP, never through a proxy, no redirects.
base::Result<httpclient::Response> AskDashboard(httpclient::Request req) {
  req.bodyLimit = kDashboardReply;
  req.protocols = "http";
  req.direct = true;
  return httpclient::Do(req);
}

base::Result<httpclient::Response> AskService(const std::string& data_dir, httpclient::Request req) {
  auto socket = core::PrivateIPCPath(data_dir);
  if (!socket) return std::unexpected(socket.error());
  req.protocols = "http";
  req.unixSocket = *socket;
  return httpclient::Do(req);
}

// The names of a directory's entries in lexical order.
base::Result<std::vector<std::string>> Entries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::Error::Sys("read directory " + dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(base::Error::Sys("read directory " + dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

// A directory of the copy's destination: made 0700, or one that already is a directory (a
// restore writes into the existing data directory, and never through a link).
base::Status DestinationDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return base::Fail(base::Error::Sys("create " + path, errno));
  auto st = base::Lstat(path);
  if (!st) return std::unexpected(st.error());
  if (!S_ISDIR(st->st_mode)) return base::Fail(base::Error::Sys("create " + path, ENOTDIR));
  return {};
}

base::Status CopyTree(const std::string& source, const std::string& destination, const std::string& relative) {
  auto names = Entries(source);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (relative.empty() && Excluded(name)) continue;
    const std::string from = base::JoinPath(source, name);
    const std::string to = base::JoinPath(destination, name);
    const std::string path = relative.empty() ? name : relative + "/" + name;
    auto st = base::Lstat(from);
    if (!st) return std::unexpected(st.error());
    if (S_ISLNK(st->st_mode)) return base::Fail("backup cannot follow data symlinks: " + path);
    if (S_ISDIR(st->st_mode)) {
      VS_TRY(DestinationDir(to));
      VS_TRY(CopyTree(from, to, path));
    } else if (S_ISREG(st->st_mode)) {
      VS_TRY(CopyFile(from, to));
    }
  }
  return {};
}

}  // namespace

base::Status StopService(const std::string& data_dir) {
  const auto deadline = Clock::now() + kStopWait;
  if (!ServiceStatus(data_dir)) {
    // Nothing answers: either nothing runs, or something holds the socket without serving.
    if (core::DialIPC(data_dir, 1s)) return base::Fail("background service is not responding; retry after it stops");
    return WaitOwnerGone(data_dir, deadline);
  }
  auto stop = AskService(data_dir, {.method = "POST",
                                    .url = "http://service/api/v1/runtime/stop",
                                    .headers = {{"Content-Type", "application/json"}},
                                    .timeout = 3s});
  if (!stop) return std::unexpected(stop.error());
  if (stop->status != 202) return base::Fail("background service does not support clean update shutdown");
  while (Clock::now() < deadline) {
    if (!core::DialIPC(data_dir, 250ms)) return WaitOwnerGone(data_dir, deadline);
    std::this_thread::sleep_for(100ms);
  }
  return base::Fail(kStillStopping);
}

base::Status WaitService(const std::string& data_dir, int64_t build, std::string_view who) {
  const auto deadline = Clock::now() + kServiceWait;
  while (Clock::now() < deadline) {
    if (auto status = ServiceStatus(data_dir)) {
      auto it = status->find("build");
      if (it != status->end() && it->second.is_number_integer() && it->second.get<int64_t>() == build) return {};
    }
    std::this_thread::sleep_for(150ms);
  }
  return base::Fail(std::string(who) + " monitoring service did not pass its startup check");
}

base::Status WaitDashboardGone(const std::string& url, const std::string& instance) {
  const auto deadline = Clock::now() + kDashboardWait;
  while (Clock::now() < deadline) {
    auto r = AskDashboard({.url = url + "api/health", .timeout = 500ms});
    if (!r) return {};
    const std::string seen = InstanceHeader(*r);
    if (seen.empty() || !base::ConstantTimeEqual(seen, instance)) {
      return base::Fail("a different dashboard is using the update port");
    }
    std::this_thread::sleep_for(100ms);
  }
  return base::Fail("the previous dashboard did not close");
}

base::Status CloseDashboard(const std::string& data_dir) {
  const std::string url = desktop::ExistingURL(data_dir);
  if (url.empty()) return {};
  auto endpoint = desktop::ReadLaunchEndpoint(data_dir);
  if (!endpoint) return std::unexpected(endpoint.error());

  auto session = AskDashboard(
      {.url = url + "api/session", .headers = {{"X-Vellastone-Launch", endpoint->bootstrap}}, .timeout = 2s});
  if (!session) return std::unexpected(session.error());
  std::string csrf;
  if (auto v = base::json::Parse(session->body); session->status == 200 && v && v->is_object()) {
    if (auto it = v->find("csrf"); it != v->end() && it->is_string()) csrf = it->get<std::string>();
  }
  if (csrf.size() != 64) return base::Fail("could not authorize closing the candidate dashboard");

  httpclient::Request close{.method = "POST", .url = url + "api/close", .timeout = 2s};
  close.headers = {{"Origin", url.substr(0, url.size() - 1)}, {"X-CSRF-Token", csrf}, {"X-Vellastone-Session", csrf}};
  std::string cookies;
  for (const auto& [name, value] : session->headers) {
    if (base::ToLower(name) != "set-cookie") continue;
    const std::string_view pair = base::TrimSpace(std::string_view(value).substr(0, value.find(';')));
    if (pair.empty()) continue;
    if (!cookies.empty()) cookies += "; ";
    cookies += pair;
  }
  if (!cookies.empty()) close.headers.emplace_back("Cookie", cookies);
  auto closed = AskDashboard(close);
  if (!closed) return std::unexpected(closed.error());
  if (closed->status != 200) return base::Fail("could not close candidate dashboard");
  return WaitDashboardGone(url, InstanceHeader(*closed));
}

base::Status WaitDashboard(const std::string& url, int64_t build, std::string_view who) {
  const auto deadline = Clock::now() + kDashboardWait;
  while (Clock::now() < deadline) {
    if (auto r = AskDashboard({.url = url + "api/health", .timeout = 1s})) {
      auto v = base::json::Parse(r->body);
      if (v && v->is_object()) {
        auto b = v->find("build");
        auto local = v->find("local");
        if (b != v->end() && b->is_number_integer() && b->get<int64_t>() == build && local != v->end() &&
            local->is_boolean() && local->get<bool>()) {
          return {};
        }
      }
    }
    std::this_thread::sleep_for(150ms);
  }
  return base::Fail(std::string(who) + " dashboard did not pass its startup check");
}

void Started::Kill() const {
  if (pidfd_) {
    ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
  } else if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
  }
}

base::Result<base::Fd> OpenInstallLog(const std::string& data_dir) {
  const std::string log = base::JoinPath(appupdate::UpdatesDir(data_dir), "install.log");
  base::Fd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!out) return base::Fail(base::Error::Sys("open " + log, errno));
  return out;
}

base::Result<Started> Start(const std::string& path, const std::vector<std::string>& args, const base::Fd& log) {
  base::SpawnOptions o;
  o.path = path;
  o.args = args;
  o.out = {.mode = base::SpawnOptions::Stdio::kFd, .fd = log.get()};
  o.err = {.mode = base::SpawnOptions::Stdio::kFd, .fd = log.get()};
  auto child = base::Spawn(o);
  if (!child) return std::unexpected(child.error());
  const pid_t pid = child->Pid();
  base::Fd pidfd(child->Pidfd() >= 0 ? ::fcntl(child->Pidfd(), F_DUPFD_CLOEXEC, 0) : -1);
  // The program may outlive this process; until then it is reaped here.
  std::thread([c = std::move(*child)]() mutable { (void)c.Wait(); }).detach();
  return Started(pid, std::move(pidfd));
}

base::Result<Started> Start(const std::string& path, const std::vector<std::string>& args,
                            const std::string& data_dir) {
  auto log = OpenInstallLog(data_dir);
  if (!log) return std::unexpected(log.error());
  return Start(path, args, *log);
}

base::Status Marker(const std::string& data_dir, bool present) {
  const std::string path = base::JoinPath(data_dir, "service.disabled");
  if (present) return appupdate::AtomicBytes(path, "Stopped by user\n");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::Error::Sys("remove " + path, errno));
  return {};
}

void Relaunch(const std::string& data_dir) { desktop::OpenLaunchPage(data_dir, ""); }

bool Excluded(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "agent-start.request",     "app-updates",  "updates",     "service.disabled",
      "dashboard-endpoint.json", "service.sock", "binding.sock"};
  return name.ends_with(".lock") || name.ends_with(".log") || name.ends_with(".log.1") ||
         name.starts_with("native-update.") || std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

base::Status CopyData(const std::string& source, const std::string& destination) {
  VS_TRY(base::MkdirAll(destination, 0700));
  return CopyTree(source, destination, "");
}

base::Status CopyFile(const std::string& source, const std::string& destination) {
  base::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in) return base::Fail(base::Error::Sys("open " + source, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return base::Fail(base::Error::Sys("stat " + source, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("data backup encountered a non-regular file");
  VS_TRY(base::MkdirAll(base::DirName(destination), 0700));
  base::Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return base::Fail(base::Error::Sys("create " + destination, errno));
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::Sys("read " + source, errno));
    if (n == 0) break;
    VS_TRY_WRAP("write " + destination, base::WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n))));
  }
  if (::fsync(out.get()) != 0) return base::Fail(base::Error::Sys("sync " + destination, errno));
  if (::close(out.release()) != 0) return base::Fail(base::Error::Sys("close " + destination, errno));
  return {};
}

}  // namespace appinstall
