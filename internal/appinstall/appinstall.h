// The dashboard's side of the installer hand-off: the installer transaction transaction.json
// under app-updates, written once a release is staged, and the start of the installer
// vellastone-app-update beside the running program, which outlives the dashboard. The programs the
// installer restarts pass their start-time hand-over with the transaction's id as their
// --update-token.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "appupdate/manifest.h"
#include "base/error.h"
#include "base/json.h"

namespace appinstall {

// The installer transaction.
struct Plan {
  std::string id;                // a fresh identifier; the restarted programs' --update-token
  int64_t oldBuild = 0;          // the build that prepared it
  int64_t build = 0;             // the build being installed
  std::string oldRoot;           // the directory of the preparing program's executable
  base::json::RawText previous;  // active.json as it was, for a rollback; empty when there was none
  std::vector<std::string> dashboardArgs;
  std::string url;             // of the dashboard that prepared it
  std::string parentInstance;  // that dashboard's instance identifier
  int64_t parentPid = 0;
  bool running = false;   // the service answered its status request
  bool disabled = false;  // service.disabled existed
  bool snapshot = false;  // the installer's data backup is complete
  std::string phase;      // "waiting", then the installer's "stopping", "backed-up", "activating"
  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("oldBuild", oldBuild);
    v("build", build);
    v("oldRoot", oldRoot);
    v("previous", previous, base::json::kOmitEmpty);
    v("dashboardArgs", dashboardArgs);
    v("url", url);
    v("parentInstance", parentInstance);
    v("parentPid", parentPid);
    v("running", running);
    v("disabled", disabled);
    v("snapshot", snapshot);
    v("phase", phase);
  }
};

// app-updates/transaction.json in the data directory.
std::string Transaction(const std::string& data_dir);

// True when token is not empty and is the id of a readable transaction.
bool ValidToken(const std::string& data_dir, const std::string& token);

// Writes the transaction for the staged release.json (verified again, with its validity period):
// "release is not newer than the installed build", "an update or recovery is already pending".
// Nothing is left behind on a failure.
base::Result<Plan> Prepare(const std::string& data_dir, const std::string& release_json,
                           const std::vector<std::string>& dashboard_args, const std::string& dashboard_url,
                           const std::string& dashboard_instance,
                           const appupdate::Trust& trust = appupdate::OfficialTrust());

// Starts vellastone-app-update from the plan's oldRoot with --data, its output appended to
// app-updates/install.log, and reaps it in the background. When it cannot start the transaction
// is removed: "The application updater could not start. Repair or reinstall Vellastone.", or the
// log's error when the log cannot be opened.
base::Status Launch(const std::string& data_dir, const Plan& plan);

// The members of the service's status reply, each as its JSON value, or nullopt when the service
// does not answer 200 with one JSON object within 3 s. Never fails otherwise.
std::optional<std::map<std::string, base::json::Value>> ServiceStatus(const std::string& data_dir);

}  // namespace appinstall
