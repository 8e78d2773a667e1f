#include "appinstall/installer.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <thread>

#include "appinstall/installer_steps.h"
#include "appupdate/files.h"
#include "appupdate/manager.h"
#include "appupdate/release.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/time.h"
#include "branding/branding.h"

namespace appinstall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// This installer's generation: it installs releases whose minimumUpdater is at most this.
constexpr int64_t kUpdaterGeneration = 1;
// The port-binding interface generation of these programs.
constexpr int64_t kBindingApi = 1;
// One byte over the manifest limit is enough for Decode to refuse it.
constexpr size_t kManifestRead = 524289;
constexpr auto kProbeTimeout = 60s;
constexpr size_t kProbeOutput = 64 << 10;
// After killing a new program that did not come up, the time its sockets and locks take to go.
constexpr auto kAfterKill = 300ms;

// active.json.
struct Active {
  base::json::RawText manifest;
  template <class V>
  void Fields(V& v) {
    v("manifest", manifest);
  }
};

// The first line the new service prints with --update-check.
struct ProbeReply {
  int64_t build = 0;
  template <class V>
  void Fields(V& v) {
    v("build", build);
  }
};

std::string UpdatesPath(const std::string& data_dir, std::string_view name) {
  return base::JoinPath(appupdate::UpdatesDir(data_dir), name);
}
std::string BackupDir(const std::string& data_dir, const std::string& id) {
  return UpdatesPath(data_dir, "backups/" + id);
}
std::string ProbeDir(const std::string& data_dir, const std::string& id) {
  return UpdatesPath(data_dir, "probe-" + id);
}

// The transaction id names folders under app-updates, so it must be the identifier Prepare writes.
bool ValidID(std::string_view id) {
  if (id.size() != 24) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::Error::Sys("remove " + path, errno));
  return {};
}

base::Status WriteResult(const std::string& data_dir, const std::string& status, const std::string& message,
                         int64_t build) {
  return appupdate::Atomic(UpdatesPath(data_dir, "result.json"),
                           appupdate::Result{.status = status, .message = message, .build = build, .at = base::Now()});
}

base::Status RemoveTransaction(const std::string& data_dir) {
  const std::string path = Transaction(data_dir);
  if (::unlink(path.c_str()) != 0) return base::Fail(base::Error::Sys("remove " + path, errno));
  return {};
}

// The staged release's manifest, verified once more as at staging, with its text.
struct Staged {
  std::string text;
  appupdate::Manifest manifest;
};

base::Result<Staged> VerifyRelease(const std::string& release, const Plan& plan, const appupdate::Trust& trust) {
  auto text = base::ReadFileLimited(base::JoinPath(release, "release.json"), kManifestRead,
                                    "release manifest is too large");
  if (!text) return std::unexpected(text.error());
  auto m = appupdate::Decode(*text, trust, true, base::Now());
  if (!m) return std::unexpected(m.error());
  const appupdate::Release& r = m->release;
  if (r.build != plan.build || r.minimumUpdater > kUpdaterGeneration || r.bindingApi != kBindingApi) {
    return base::Fail("incompatible staged release");
  }
  auto artifact = r.artifacts.find(std::string(appupdate::kPlatform));
  if (artifact == r.artifacts.end()) return base::Fail("release platform mismatch");
  for (const auto& [path, file] : artifact->second.files) {
    VS_TRY(appupdate::VerifyFile(release, path, file.sha256, file.length, file.executable));
  }
  return Staged{std::move(*text), std::move(*m)};
}

// Lets the new service open a copy of the backup; the copy goes again whatever the outcome.
base::Status Probe(const std::string& data_dir, const Plan& plan, const std::string& release) {
  const std::string probe = ProbeDir(data_dir, plan.id);
  std::error_code ec;
  fs::remove_all(probe, ec);
  struct RemoveProbe {
    const std::string& path;
    ~RemoveProbe() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove{probe};
  VS_TRY(CopyData(BackupDir(data_dir, plan.id), probe));
  auto run = base::RunCommand({base::JoinPath(release, "vellastone-pot"), "--data", probe, "--update-check"},
                              kProbeTimeout, kProbeOutput);
  if (!run || !run->status.Success()) {
    return base::Fail("The new build could not open a copy of your data. Your working version was kept.");
  }
  ProbeReply reply;
  auto parsed = base::json::Parse(base::TrimSpace(run->out));
  if (!parsed || !parsed->is_object() || !base::json::FromValue(*parsed, reply, /*strict=*/false) ||
      reply.build != plan.build) {
    return base::Fail("release build identity does not match the manifest");
  }
  return {};
}

}  // namespace

base::Result<Plan> ReadPlan(const std::string& data_dir) {
  auto text = appupdate::ReadRecordBytes(Transaction(data_dir));
  if (!text) return std::unexpected(text.error());
  Plan plan;
  VS_TRY(base::json::Decode(*text, plan, /*strict=*/false));
  auto previous = base::json::RawMember(*text, "previous");
  if (!previous) return std::unexpected(previous.error());
  plan.previous.text = *previous && **previous != "null" ? std::string(**previous) : "";
  return plan;
}

base::Status WritePlan(const std::string& data_dir, const Plan& plan) {
  return appupdate::Atomic(Transaction(data_dir), plan);
}

base::Status Run(const std::string& data_dir, bool recover) {
  return Run(data_dir, recover, appupdate::OfficialTrust(), [data_dir] { Relaunch(data_dir); });
}

base::Status Run(const std::string& data_dir, bool recover, const appupdate::Trust& trust,
                 const RelaunchStep& relaunch) {
  VS_TRY(base::MkdirAll(appupdate::UpdatesDir(data_dir), 0700));
  auto lock = appupdate::Lock(UpdatesPath(data_dir, "install.lock"));
  if (!lock) return std::unexpected(lock.error());
  auto plan = ReadPlan(data_dir);
  if (!plan) return std::unexpected(plan.error());
  if (!plan->oldRoot.starts_with("/") || !ValidID(plan->id) || plan->build <= 0) {
    return base::Fail("invalid local update transaction");
  }
  if (recover) {
    Progress("recovering an interrupted update");
    return Rollback(data_dir, *plan, "Recovered an interrupted application update.", relaunch);
  }
  Progress("waiting for the previous dashboard to close");
  if (auto gone = WaitDashboardGone(plan->url, plan->parentInstance); !gone) {
    return Rollback(data_dir, *plan, gone.error().Message(), relaunch);
  }
  if (auto installed = Install(data_dir, *plan, trust, relaunch); !installed) {
    return Rollback(data_dir, *plan, installed.error().Message(), relaunch);
  }
  return {};
}

base::Status Install(const std::string& data_dir, Plan& plan, const appupdate::Trust& trust,
                     const RelaunchStep& relaunch) {
  const std::string release = appupdate::ReleaseDir(data_dir, plan.build);
  Progress("verifying the staged release");
  auto staged = VerifyRelease(release, plan, trust);
  if (!staged) return std::unexpected(staged.error());

  plan.phase = "stopping";
  VS_TRY(WritePlan(data_dir, plan));
  Progress("stopping the monitoring service");
  VS_TRY(StopService(data_dir));

  Progress("backing up the application data");
  VS_TRY_WRAP("Could not back up application data", CopyData(data_dir, BackupDir(data_dir, plan.id)));
  plan.snapshot = true;
  plan.phase = "backed-up";
  VS_TRY(WritePlan(data_dir, plan));

  Progress("checking a copy of the data with the new service");
  VS_TRY(Probe(data_dir, plan, release));

  plan.phase = "activating";
  VS_TRY(WritePlan(data_dir, plan));
  Progress("activating the release");
  VS_TRY(appupdate::Atomic(UpdatesPath(data_dir, "active.json"), Active{{staged->text}}));
  VS_TRY(Marker(data_dir, !ServiceRuns(plan)));

  if (ServiceRuns(plan)) {
    Progress("starting the new monitoring service");
    auto service = Start(base::JoinPath(release, "vellastone-pot"),
                         {base::JoinPath(release, "vellastone-pot"), "--data", data_dir, "--update-token", plan.id},
                         data_dir);
    if (!service) return std::unexpected(service.error());
    if (auto ready = WaitService(data_dir, plan.build, "updated"); !ready) {
      service->Kill();
      std::this_thread::sleep_for(kAfterKill);
      return ready;
    }
  }

  Progress("starting the new dashboard");
  std::vector<std::string> args = {base::JoinPath(release, "vellastone-dashboard")};
  args.insert(args.end(), plan.dashboardArgs.begin(), plan.dashboardArgs.end());
  args.insert(args.end(), {"--no-browser", "--update-token", plan.id});
  auto dashboard = Start(args.front(), args, data_dir);
  if (!dashboard) return std::unexpected(dashboard.error());
  if (auto ready = WaitDashboard(plan.url, plan.build, "updated"); !ready) {
    dashboard->Kill();
    std::this_thread::sleep_for(kAfterKill);
    return ready;
  }

  Progress("recording the result");
  VS_TRY(WriteResult(data_dir, "updated",
                     "Updated to " + staged->manifest.release.version + ". Configuration and data were retained.",
                     plan.build));
  VS_TRY(RemoveTransaction(data_dir));
  Progress("removing old releases and backups");
  Cleanup(data_dir, plan.build, plan.previous, plan.id, trust);
  Progress("opening the dashboard");
  relaunch();
  return {};
}

base::Status Rollback(const std::string& data_dir, const Plan& plan, const std::string& reason,
                      const RelaunchStep& relaunch) {
  Progress("closing the dashboard for the rollback");
  VS_TRY_WRAP("Recovery is waiting for the dashboard to stop", CloseDashboard(data_dir));
  Progress("stopping the monitoring service for the rollback");
  VS_TRY_WRAP("Recovery is waiting for monitoring to stop", StopService(data_dir));
  // A probe copy left by an installer that died while probing.
  std::error_code ec;
  fs::remove_all(ProbeDir(data_dir, plan.id), ec);

  if (plan.snapshot) {
    Progress("restoring the application data");
    const std::string backup = BackupDir(data_dir, plan.id);
    if (auto db = base::Stat(base::JoinPath(backup, "brellow.db")); !db) {
      return std::unexpected(db.error().Wrap("Recovery backup needs attention"));
    }
    VS_TRY(RemoveFile(base::JoinPath(data_dir, "brellow.db-wal")));
    VS_TRY(RemoveFile(base::JoinPath(data_dir, "brellow.db-shm")));
    VS_TRY_WRAP("Could not restore update backup", CopyData(backup, data_dir));
  }
  Progress("restoring the previous release");
  if (!plan.previous.empty()) {
    VS_TRY(appupdate::AtomicBytes(UpdatesPath(data_dir, "active.json"), plan.previous.text));
  } else {
    VS_TRY(RemoveFile(UpdatesPath(data_dir, "active.json")));
  }
  VS_TRY(Marker(data_dir, !ServiceRuns(plan)));
  VS_TRY(WriteResult(data_dir, "rolled-back", "Previous version restored. " + reason, plan.build));
  VS_TRY(RemoveTransaction(data_dir));

  // The transaction is gone from here on: nothing retries, so the failures below say what was
  // restored and what the user still has to do.
  if (ServiceRuns(plan)) {
    Progress("starting the previous monitoring service");
    const std::string pot = branding::ExistingBinary(plan.oldRoot, "vellastone-pot");
    VS_TRY_WRAP("Previous files restored; start monitoring from Settings", Start(pot, {pot, "--data", data_dir}, data_dir));
  }
  Progress("starting the previous dashboard");
  std::vector<std::string> args = {branding::ExistingBinary(plan.oldRoot, "vellastone-dashboard")};
  args.insert(args.end(), plan.dashboardArgs.begin(), plan.dashboardArgs.end());
  args.push_back("--no-browser");
  VS_TRY_WRAP("Previous files restored; reopen Vellastone", Start(args.front(), args, data_dir));
  if (plan.oldBuild > 0) {
    if (ServiceRuns(plan)) {
      VS_TRY_WRAP("Previous version was restored but monitoring needs attention",
                  WaitService(data_dir, plan.oldBuild, "previous"));
    }
    VS_TRY_WRAP("Previous version was restored but the dashboard needs attention",
                WaitDashboard(plan.url, plan.oldBuild, "previous"));
  }
  Progress("opening the dashboard");
  relaunch();
  return {};
}

void Cleanup(const std::string& data_dir, int64_t build, const base::json::RawText& previous,
             const std::string& transaction_id, const appupdate::Trust& trust) {
  std::set<std::string> keep = {std::to_string(build)};
  if (!previous.empty()) {
    auto manifest = base::json::RawMember(previous.text, "manifest");
    if (manifest && *manifest) {
      if (auto m = appupdate::Decode(**manifest, trust, false, base::Now())) keep.insert(std::to_string(m->release.build));
    }
  }
  auto remove_other = [](const std::string& dir, const auto& kept) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      std::error_code status;
      if (!fs::is_directory(entry.symlink_status(status)) || kept(entry.path().filename().string())) continue;
      std::error_code ignored;
      fs::remove_all(entry.path(), ignored);
    }
  };
  remove_other(UpdatesPath(data_dir, "releases"), [&](const std::string& name) { return keep.contains(name); });
  remove_other(UpdatesPath(data_dir, "backups"), [&](const std::string& name) { return name == transaction_id; });
}

}  // namespace appinstall
