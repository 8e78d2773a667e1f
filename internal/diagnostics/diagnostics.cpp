#include "diagnostics/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/build.h"
#include "base/file.h"

namespace diagnostics {
namespace {

constexpr size_t kMaxFileBytes = 262144;
constexpr size_t kMaxLineBytes = 65536;
constexpr size_t kMaxReadLines = 400;
constexpr size_t kMaxReadBytes = 131072;
constexpr size_t kRateKeys = 512;
constexpr int64_t kRateWindowNs = 2'000'000'000;

struct Definition {
  const char* level;
  const char* message;
};

const std::map<std::string, Definition>& Table() {
  static const std::map<std::string, Definition> table = {
      {"decoy.throttled", {"warn", "Decoy traffic or resource limits reached"}},
      {"decoy.task_failed", {"error", "A decoy task failed inside the service; its work was let go and monitoring continues"}},
      {"dashboard.ready", {"info", "Dashboard started"}},
      {"dashboard.stopped", {"info", "Dashboard stopped"}},
      {"dashboard.launch_unrenewed", {"warn", "The launch page could not be renewed for want of room on the disk; its token signs in until it can be"}},
      {"dashboard.launch_renewed", {"info", "The launch page was renewed once there was room on the disk again"}},
      {"service.ready", {"info", "Monitoring service started"}},
      {"service.stopped", {"info", "Monitoring service stopped"}},
      {"service.unavailable", {"warn", "Dashboard could not reach the monitoring service"}},
      {"service.startup_failed", {"error", "Monitoring service failed to initialize"}},
      {"service.start", {"debug", "Start monitoring requested"}},
      {"service.repair", {"info", "Monitoring connection repair requested"}},
      {"service.stop", {"debug", "Stop monitoring requested"}},
      {"service.restart", {"debug", "Restart monitoring requested"}},
      {"service.action_ok", {"info", "Background service action completed"}},
      {"service.action_failed", {"error", "Background service action failed"}},
      {"service.stop_unmarked", {"warn", "Monitoring was stopped without its stop marker, which could not be written; it may start again automatically"}},
      {"config.applied", {"info", "Configuration saved and applied"}},
      {"store.write_failed", {"error", "Events could not be stored; they are held until storage recovers"}},
      {"store.events_lost", {"error", "Events were lost while storage failed; there was no room left to hold them"}},
      {"service.events_lost", {"error", "Recorded events of a monitoring run that was stopped or restarted were lost: they could not be saved"}},
      {"store.held_lost", {"error", "Events held while storage failed were lost at shutdown"}},
      {"listener.failed", {"warn", "Decoy port could not be opened"}},
      {"engine.unavailable", {"error", "Decoy engine failed validation"}},
      {"network.allowed", {"info", "Approved network available"}},
      {"network.paused", {"warn", "Network protection paused monitoring"}},
      {"scan.started", {"debug", "Discovery scan started"}},
      {"scan.completed", {"info", "Discovery scan completed"}},
      {"scan.interrupted", {"warn", "Discovery scan interrupted"}},
      {"scan.cancelled", {"info", "Discovery scan cancelled"}},
      {"notification.delivered", {"debug", "Notification delivered"}},
      {"notification.failed", {"warn", "Notification delivery failed"}},
      {"notification.pending", {"debug", "Notification delivery scheduled for retry"}},
      {"notification.cancelled", {"debug", "Notification cancelled by current preferences"}},
      {"support.sent", {"info", "Bug report accepted by support API"}},
      {"support.failed", {"warn", "Bug report could not be delivered"}},
      {"modules.checked", {"debug", "Module catalog verification completed"}},
      {"modules.failed", {"warn", "Module catalog verification failed; existing monitoring continues"}},
      {"update.check", {"debug", "Application update check requested"}},
      {"update.install", {"info", "Application update installation requested"}},
  };
  return table;
}

struct Entry {
  base::Time time;
  std::string level;
  std::string component;
  std::string code;
  std::string message;
  std::string version;
  int64_t build = 0;
  Values values;

  template <class V>
  void Fields(V& v) {
    v("time", time, base::json::kTrimmedTime);
    v("level", level);
    v("component", component);
    v("code", code);
    v("message", message);
    v("version", version);
    v("build", build);
    v("values", values);
  }
};

std::mutex mu;
std::unordered_map<std::string, base::Time> last_recorded;
base::Time (*clock_fn)() = &base::Now;

base::Status PrivateDir(const std::string& dir) {
  VS_TRY(base::MkdirAll(dir, 0700));
  auto st = base::Lstat(dir);
  if (!st) return std::unexpected(st.error());
  if (!S_ISDIR(st->st_mode)) return base::Fail("unsafe diagnostics directory");
  if (::chmod(dir.c_str(), 0700) != 0) return base::Fail(base::Error::Sys("chmod " + dir, errno));
  return {};
}

base::Status Regular(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Fail(base::Error::Sys("lstat " + path, errno));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail("unsafe diagnostic file");
  return {};
}

bool ValidVersion(const std::string& v) {
  if (v.empty() || v.size() > 32) return false;
  return std::all_of(v.begin(), v.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; });
}

bool RotateIfNeeded(const std::string& current, size_t incoming) {
  struct stat st {};
  if (::stat(current.c_str(), &st) != 0) return true;
  if (static_cast<size_t>(st.st_size) + incoming <= kMaxFileBytes) return true;
  const std::string one = current + ".1", two = current + ".2";
  if (::unlink(two.c_str()) != 0 && errno != ENOENT) return false;
  if (::rename(one.c_str(), two.c_str()) != 0 && errno != ENOENT) return false;
  return ::rename(current.c_str(), one.c_str()) == 0;
}

}  // namespace

Logger New(const std::string& data_dir, const std::string& component) {
  if (component != "service" && component != "dashboard") {
    std::fputs("invalid diagnostic component\n", stderr);
    std::abort();
  }
  Logger l;
  l.dir_ = base::JoinPath(data_dir, "diagnostics");
  l.component_ = component;
  return l;
}

bool Logger::Record(const std::string& code, const Values& values) const {
  if (dir_.empty()) return false;
  const auto def = Table().find(code);
  if (def == Table().end()) return false;
  std::lock_guard lock(mu);
  const base::Time now = clock_fn();
  const std::string key = dir_ + component_ + code;
  if (auto it = last_recorded.find(key); it != last_recorded.end() && now.Sub(it->second).count() < kRateWindowNs) {
    return false;
  }
  if (last_recorded.size() >= kRateKeys) last_recorded.clear();
  last_recorded[key] = now;

  if (!PrivateDir(dir_)) return false;
  const std::string current = base::JoinPath(dir_, component_ + ".jsonl");
  for (const std::string& p : {current, current + ".1", current + ".2"}) {
    if (!Regular(p)) return false;
  }
  Entry e{now, def->second.level, component_, code, def->second.message, base::kVersion, base::kBuild, values};
  const std::string line = base::json::Encode(e) + "\n";
  if (!RotateIfNeeded(current, line.size())) return false;
  base::Fd fd(::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return false;
  if (::fchmod(fd.get(), 0600) != 0) return false;
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return false;
  // A record cut short by a full disk would glue the next one onto its fragment, and the reader
  // would lose both: it is taken back whole.
  if (base::WriteAll(fd.get(), line)) return true;
  (void)!::ftruncate(fd.get(), before.st_size);
  return false;
}

base::Result<Snapshot> Read(const std::string& data_dir) {
  std::lock_guard lock(mu);
  Snapshot snap;
  const std::string dir = base::JoinPath(data_dir, "diagnostics");
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return snap;
  VS_TRY(PrivateDir(dir));

  std::vector<Entry> kept;
  for (const char* component : {"service", "dashboard"}) {
    for (const char* suffix : {".2", ".1", ""}) {
      const std::string path = base::JoinPath(dir, std::string(component) + ".jsonl" + suffix);
      VS_TRY(Regular(path));
      base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (!fd) {
        if (errno == ENOENT) continue;
        return base::Fail(base::Error::Sys("open " + path, errno));
      }
      struct stat fst {};
      if (::fstat(fd.get(), &fst) != 0 || static_cast<size_t>(fst.st_size) > kMaxFileBytes) {
        snap.truncated = true;
        continue;
      }
      auto data = base::ReadAllLimited(fd.get(), kMaxFileBytes, "diagnostic file grew while reading");
      if (!data) {
        snap.truncated = true;
        continue;
      }
      std::string_view rest = *data;
      while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.size() > kMaxLineBytes) {
          snap.truncated = true;
          continue;
        }
        Entry e;
        if (!base::json::Decode(line, e, /*strict=*/false)) continue;
        const auto def = Table().find(e.code);
        if (def == Table().end() || e.component != component || e.time.IsZero() || !ValidVersion(e.version)) continue;
        e.level = def->second.level;
        e.message = def->second.message;
        kept.push_back(std::move(e));
      }
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });

  std::vector<std::string> taken;
  size_t bytes = 0;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    std::string line = base::json::Encode(*it) + "\n";
    if (taken.size() >= kMaxReadLines || bytes + line.size() > kMaxReadBytes) {
      snap.truncated = true;
      break;
    }
    bytes += line.size();
    taken.push_back(std::move(line));
  }
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) snap.text += *it;
  snap.count = static_cast<int64_t>(taken.size());
  snap.bytes = static_cast<int64_t>(bytes);
  return snap;
}

void SetClockForTesting(base::Time (*clock)()) {
  std::lock_guard lock(mu);
  clock_fn = clock ? clock : &base::Now;
  last_recorded.clear();
}

}  // namespace diagnostics
