#include "appupdate/bootstrap.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>

#include "appupdate/files.h"
#include "appupdate/release.h"
#include "base/build.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"

extern char** environ;

namespace appupdate {
namespace {

using namespace std::chrono_literals;

// A recovery stops and restarts the programs and may restore a backup of the data; it is given
// ample time but not forever.
constexpr auto kRecoveryTimeout = 10min;
constexpr size_t kRecoveryOutput = 1 << 20;

std::string TransactionPath(const std::string& data_dir) {
  return base::JoinPath(UpdatesDir(data_dir), "transaction.json");
}

// The process's own arguments, as it was started.
std::vector<std::string> OwnArguments() {
  auto raw = base::ReadFileLimited("/proc/self/cmdline", 1 << 20, "command line too long");
  std::vector<std::string> args;
  if (!raw) return args;
  size_t start = 0;
  for (size_t i = 0; i < raw->size(); ++i) {
    if ((*raw)[i] == '\0') {
      args.push_back(raw->substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

std::string Resolved(const std::string& path) {
  auto real = base::RealPath(path);
  return real ? *real : "";
}

// Holds the start back while the installer runs or the transaction is fresh, else lets the
// installer recover; nullopt when the transaction has gone meanwhile (an installer finished).
base::Result<std::optional<bool>> Recover(const std::string& data_dir) {
  const std::string updates = UpdatesDir(data_dir);
  VS_TRY(base::MkdirAll(updates, 0700));
  {
    auto install = Lock(base::JoinPath(updates, "install.lock"));
    if (!install) return base::Fail("Vellastone is restarting for an application update. Try again shortly.");
    struct stat st {};
    if (::stat(TransactionPath(data_dir).c_str(), &st) != 0) {
      if (errno == ENOENT) return std::nullopt;
    } else if (base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).After(base::Now().Add(-30s))) {
      return base::Fail("Vellastone is preparing an update. Try again shortly.");
    }
  }
  auto exe = base::ExecutablePath();
  if (!exe) return std::unexpected(exe.error());
  const std::string installer = base::JoinPath(base::DirName(*exe), "vellastone-app-update");
  auto run = base::RunCommand({installer, "--data", data_dir, "--recover"}, kRecoveryTimeout, kRecoveryOutput,
                              std::nullopt, true);
  if (run && run->status.Success()) return std::optional<bool>(true);
  const std::string output = run ? std::string(base::TrimSpace(run->out)) : "";
  const std::string failure = run ? run->status.Describe() : run.error().Message();
  return base::Fail("update recovery needs attention: " + output + " " + failure);
}

}  // namespace

bool Pending(const std::string& data_dir) { return base::Exists(TransactionPath(data_dir)); }

base::Result<bool> Bootstrap(const std::string& data_dir, const std::string& component, const Trust& trust) {
  if (Pending(data_dir)) {
    auto recovered = Recover(data_dir);
    if (!recovered) return std::unexpected(recovered.error());
    if (*recovered) return **recovered;
  }
  auto portable = ResolvePortable(data_dir, component, trust);
  if (!portable) return std::unexpected(portable.error());
  if (portable->empty()) return false;
  auto exe = base::ExecutablePath();
  if (!exe) return std::unexpected(exe.error());
  if (Resolved(*portable) == Resolved(*exe)) return false;
  return base::Fail(ReplaceProcess(*portable, OwnArguments()));
}

base::Result<std::string> ResolvePortable(const std::string& data_dir, const std::string& component,
                                          const Trust& trust) {
  static const std::set<std::string> kComponents = {"vellastone-pot", "vellastone-dashboard", "vellastone-window",
                                                    "vellastone-app-update"};
  if (!kComponents.contains(component)) return base::Fail("unknown application component");
  auto active = ReadRecordBytes(base::JoinPath(UpdatesDir(data_dir), "active.json"));
  if (!active) {
    if (active.error().NotFound()) return std::string();
    return std::unexpected(active.error());
  }
  auto raw = base::json::RawMember(*active, "manifest");
  if (!raw) return std::unexpected(raw.error().Wrap("active release"));
  auto m = Decode(*raw ? **raw : std::string_view(), trust, false, base::Now());
  if (!m) return std::unexpected(m.error());
  if (m->release.build < base::kBuild) return std::string();
  auto archive = m->release.artifacts.find(std::string(kPlatform));
  if (archive == m->release.artifacts.end()) return base::Fail("installed release does not match this platform");
  auto file = archive->second.files.find(component);
  if (file == archive->second.files.end() || !file->second.executable) return base::Fail("missing signed executable");
  const std::string release = ReleaseDir(data_dir, m->release.build);
  VS_TRY(VerifyFile(release, component, file->second.sha256, file->second.length, true));
  return base::JoinPath(release, component);
}

base::Error ReplaceProcess(const std::string& path, const std::vector<std::string>& arguments) {
  std::vector<std::string> args = {path};
  for (size_t i = 1; i < arguments.size(); ++i) args.push_back(arguments[i]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new image starts with no signal blocked, whatever this one had blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path.c_str(), argv.data(), environ);
  return base::Error::Sys("exec " + path, errno);
}

}  // namespace appupdate
