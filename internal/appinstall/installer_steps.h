// The installer's own steps and the operations they rest on: stopping the service through its API,
// waiting for the service or a dashboard to go or to come back with a build, closing a live
// dashboard the way a local user would, starting programs with their output in install.log,
// the service.disabled marker, the data copy behind backup, probe and restore, and reopening the
// dashboard's launch page. Private to the package; installer.h is its door.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "appinstall/appinstall.h"
#include "appinstall/installer.h"
#include "appupdate/manifest.h"
#include "base/error.h"
#include "base/file.h"

namespace appinstall {

// --- the transaction -----------------------------------------------------------------------

// transaction.json with its `previous` member exactly as it stands in the file, so that a
// rollback puts the old active record back byte for byte and its signature still holds.
base::Result<Plan> ReadPlan(const std::string& data_dir);
base::Status WritePlan(const std::string& data_dir, const Plan& plan);

// Whether the service is to run after the update (and after a rollback): it answered when the
// transaction was prepared and the user had not asked for it to stay stopped. A stop the user
// asked for wins over a service that happened to run still.
inline bool ServiceRuns(const Plan& plan) { return plan.running && !plan.disabled; }

// Installs the plan's staged release; updates the plan in place (its `snapshot` tells a rollback
// whether a backup exists).
base::Status Install(const std::string& data_dir, Plan& plan, const appupdate::Trust& trust,
                     const RelaunchStep& relaunch);
// Puts the data, the active record and the old programs back and records reason.
base::Status Rollback(const std::string& data_dir, const Plan& plan, const std::string& reason,
                      const RelaunchStep& relaunch);
// Removes staged releases other than build and the previous active record's, and backups other
// than the transaction's own. Never fails.
void Cleanup(const std::string& data_dir, int64_t build, const base::json::RawText& previous,
             const std::string& transaction_id, const appupdate::Trust& trust);

// --- the service ---------------------------------------------------------------------------

// Stops the service through its stop route and waits for its socket to go; succeeds at once when
// nothing holds the socket.
base::Status StopService(const std::string& data_dir);
// Waits up to 25 s for the service to report build; the failure is "<who> monitoring service did
// not pass its startup check".
base::Status WaitService(const std::string& data_dir, int64_t build, std::string_view who);

// --- the dashboard -------------------------------------------------------------------------

// Waits up to 20 s for nothing to answer api/health under url, as long as what answers is the
// dashboard of instance.
base::Status WaitDashboardGone(const std::string& url, const std::string& instance);
// Closes the live local dashboard of the data directory, if any, through a launch exchange and
// api/close, and waits for it to go.
base::Status CloseDashboard(const std::string& data_dir);
// Waits up to 20 s for the dashboard at url to report build and a local request; the failure is
// "<who> dashboard did not pass its startup check".
base::Status WaitDashboard(const std::string& url, int64_t build, std::string_view who);

// --- programs ------------------------------------------------------------------------------

// A program the installer started; a background task reaps it.
class Started {
 public:
  Started() = default;
  Started(pid_t pid, base::Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  pid_t Pid() const { return pid_; }
  // SIGKILL, through the process's pidfd so that a reused process id is never hit.
  void Kill() const;

 private:
  pid_t pid_ = -1;
  base::Fd pidfd_;
};

// app-updates/install.log, opened for appending (created 0600).
base::Result<base::Fd> OpenInstallLog(const std::string& data_dir);
// Starts the program with the arguments (argv[0] is the path), standard input on the null device
// and its output appended to the log, in this process's environment and process group.
base::Result<Started> Start(const std::string& path, const std::vector<std::string>& args, const base::Fd& log);
// The same with the install.log of the data directory.
base::Result<Started> Start(const std::string& path, const std::vector<std::string>& args,
                            const std::string& data_dir);

// Writes service.disabled ("Stopped by user\n") or removes it (absence is fine).
base::Status Marker(const std::string& data_dir, bool present);

// Opens the dashboard's launch page of the data directory in an application-mode browser window,
// else through xdg-open; never waits and never fails.
void Relaunch(const std::string& data_dir);

// --- the data copy -------------------------------------------------------------------------

// Whether a name directly under the data directory stays out of backups, probes and restores:
// locks, logs, markers, sockets, the update records themselves and the earlier update folder.
bool Excluded(std::string_view name);
// Copies the tree under source into destination (made 0700 with its parents) in lexical order,
// directories 0700 and regular files 0600, leaving out what Excluded names at the top level and
// passing over sockets, pipes and devices; a symbolic link fails the copy. Files already in the
// destination are replaced, others left alone.
base::Status CopyData(const std::string& source, const std::string& destination);
// One regular file, flushed to storage.
base::Status CopyFile(const std::string& source, const std::string& destination);

}  // namespace appinstall
