#include "appinstall/appinstall.h"

#include <unistd.h>


#include "appinstall/installer_steps.h"
#include "appupdate/bootstrap.h"
#include "appupdate/files.h"
#include "appupdate/release.h"
#include "base/build.h"
#include "base/file.h"
#include "base/process.h"
#include "base/random.h"
#include "core/ipc/ipc.h"
#include "httpclient/httpclient.h"

namespace appinstall {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxStatus = 2097152;

}  // namespace

std::string Transaction(const std::string& data_dir) {
  return base::JoinPath(appupdate::UpdatesDir(data_dir), "transaction.json");
}

bool ValidToken(const std::string& data_dir, const std::string& token) {
  if (token.empty()) return false;
  Plan plan;
  if (!appupdate::ReadJSON(Transaction(data_dir), plan)) return false;
  return token == plan.id;
}

base::Result<Plan> Prepare(const std::string& data_dir, const std::string& release_json,
                           const std::vector<std::string>& dashboard_args, const std::string& dashboard_url,
                           const std::string& dashboard_instance, const appupdate::Trust& trust) {
  // One byte over the manifest limit is enough for Decode to refuse it.
  auto raw = base::ReadFileLimited(release_json, 524289, "release manifest is too large");
  if (!raw) return std::unexpected(raw.error());
  auto m = appupdate::Decode(*raw, trust, true, base::Now());
  if (!m) return std::unexpected(m.error());
  if (m->release.build <= base::kBuild) return base::Fail("release is not newer than the installed build");
  if (appupdate::Pending(data_dir)) return base::Fail("an update or recovery is already pending");
  auto exe = base::ExecutablePath();
  if (!exe) return std::unexpected(exe.error());

  Plan plan{
      .id = base::NewID(),
      .build = m->release.build,
      .oldRoot = base::DirName(*exe),
      .dashboardArgs = dashboard_args,
      .url = dashboard_url,
      .parentInstance = dashboard_instance,
      .parentPid = ::getpid(),
      .phase = "waiting",
  };
  auto active = appupdate::ReadRecordBytes(base::JoinPath(appupdate::UpdatesDir(data_dir), "active.json"));
  if (active) {
    // A rollback writes it back as it stands, so it must be JSON to be carried at all.
    if (auto valid = base::json::Compact(*active); !valid) return std::unexpected(valid.error().Wrap("active.json"));
    plan.previous.text = std::move(*active);
  } else if (!active.error().NotFound()) {
    return std::unexpected(active.error());
  }
  plan.disabled = base::Exists(base::JoinPath(data_dir, "service.disabled"));
  plan.oldBuild = base::kBuild;
  plan.running = ServiceStatus(data_dir).has_value();
  VS_TRY(appupdate::Atomic(Transaction(data_dir), plan));
  return plan;
}

base::Status Launch(const std::string& data_dir, const Plan& plan) {
  auto log = OpenInstallLog(data_dir);
  if (!log) {
    ::unlink(Transaction(data_dir).c_str());
    return std::unexpected(log.error());
  }
  const std::string installer = base::JoinPath(plan.oldRoot, "vellastone-app-update");
  if (!Start(installer, {installer, "--data", data_dir}, *log)) {
    ::unlink(Transaction(data_dir).c_str());
    return base::Fail("The application updater could not start. Repair or reinstall Vellastone.");
  }
  return {};
}

std::optional<std::map<std::string, base::json::Value>> ServiceStatus(const std::string& data_dir) {
  // The socket is checked the way DialIPC checks it; libcurl then connects to it by path.
  auto socket = core::PrivateIPCPath(data_dir);
  if (!socket) return std::nullopt;
  auto r = httpclient::Do({
      .url = "http://service/api/v1/status",
      .timeout = 3s,
      .bodyLimit = kMaxStatus,
      .protocols = "http",
      .unixSocket = *socket,
  });
  if (!r || r->status != 200 || r->truncated) return std::nullopt;
  auto v = base::json::Parse(r->body);
  if (!v || !v->is_object()) return std::nullopt;
  std::map<std::string, base::json::Value> members;
  for (auto it = v->begin(); it != v->end(); ++it) members[it.key()] = it.value();
  return members;
}

}  // namespace appinstall
