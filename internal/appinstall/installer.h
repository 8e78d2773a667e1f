// vellastone-app-update: switches a data directory to the release staged under its installer
// transaction, and back when anything goes wrong. It holds app-updates/install.lock for its whole
// run, waits for the dashboard that prepared the transaction to go, verifies the release again,
// stops the service, backs the data up, lets the new service open a copy of it, activates the
// release, restarts the service (when it is to run) and the dashboard from the release and waits
// for both to report the new build, then records result.json. On a failure, and always when asked
// to recover an interrupted run, it restores the backup and the previous active release and
// restarts the old programs as they were.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "appupdate/manifest.h"
#include "base/error.h"

namespace appinstall {

// What the installer does last after an install or a rollback: reopen the dashboard's window.
using RelaunchStep = std::function<void()>;

// The installer's run with the built-in trust root, reopening the browser for data_dir. A rolled
// back update is a success; failures are an unusable transaction, a busy lock and a rollback that
// could not be completed.
base::Status Run(const std::string& data_dir, bool recover);
base::Status Run(const std::string& data_dir, bool recover, const appupdate::Trust& trust,
                 const RelaunchStep& relaunch);

// Announces the step the installer is about to take, as one line on standard output (which is
// install.log when the dashboard starts the installer). Alone in its file, so that a test build
// can link a version that also stops the installer dead at a chosen step.
void Progress(std::string_view step);

}  // namespace appinstall
