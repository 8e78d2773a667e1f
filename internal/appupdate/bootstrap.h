// The start-time hand-over run first by the service and the dashboard: while an installer
// transaction is unfinished the start is held back or the installer recovers it; otherwise the
// starting program is replaced by the active release's copy of itself when that copy is another
// file and not older than the running build.
#pragma once

#include <string>
#include <vector>

#include "appupdate/manifest.h"
#include "base/error.h"

namespace appupdate {

// True when app-updates/transaction.json exists: an update or a recovery is pending.
bool Pending(const std::string& data_dir);

// The hand-over for component ("vellastone-pot" or "vellastone-dashboard"). True means the
// caller must end at once with status 0 (a recovery ran and succeeded); an error means it must
// print it as one line and end with status 1; false means it starts normally. When the process
// is replaced, this does not return.
base::Result<bool> Bootstrap(const std::string& data_dir, const std::string& component,
                             const Trust& trust = OfficialTrust());

// The verified executable of component inside the active release, or "" when no release is
// active or the running build is newer. A release that does not verify is an error, never
// skipped.
base::Result<std::string> ResolvePortable(const std::string& data_dir, const std::string& component,
                                          const Trust& trust);

// Replaces the process image with path, keeping the arguments after the first and the
// environment; returns only the failure.
base::Error ReplaceProcess(const std::string& path, const std::vector<std::string>& arguments);

}  // namespace appupdate
