// The update manager of one data directory: the application-update state shown to the user, the
// periodic check of the signed release manifest, and the download, verification and staging of
// the release the user chose, which it then hands to the installer hand-off.
//
// The service and the dashboard each run one and share their state through files under
// app-updates: state.json (the state), accepted.json (the anti-rollback record, guarded by
// metadata.lock), result.json (the installer's outcome); stage.lock keeps a check or a staging of
// one process from overlapping the other's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "appupdate/manifest.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace appupdate {

// The built-in download server; VELLASTONE_UPDATE_SERVER replaces it (tests point it at a
// loopback stand-in).
std::string Repository();

struct Available {
  std::string version;
  int64_t build = 0;
  std::vector<std::string> notes;
  int64_t size = 0;  // the archive's signed length
  template <class V>
  void Fields(V& v) {
    v("version", version);
    v("build", build);
    v("notes", notes);
    v("size", size);
  }
};

// The content of state.json and of the dashboard's update reply.
struct State {
  std::string version;
  int64_t build = 0;
  std::string platform;
  // "idle", "checking", "available", "current", "downloading", "verifying", "ready",
  // "installing", "error" or "rolled-back".
  std::string phase;
  base::Time checkedAt;  // when the last manifest fetch ended, successful or not
  std::string error;
  std::optional<Available> available;
  int64_t downloaded = 0;
  int64_t total = 0;
  std::string result;  // the message of the last installation result
  std::string repository;
  bool supported = true;
  template <class V>
  void Fields(V& v) {
    v("version", version);
    v("build", build);
    v("platform", platform);
    v("phase", phase);
    v("checkedAt", checkedAt);
    v("error", error, base::json::kOmitEmpty);
    v("available", available, base::json::kOmitEmpty);
    v("downloaded", downloaded);
    v("total", total);
    v("result", result, base::json::kOmitEmpty);
    v("repository", repository);
    v("supported", supported);
  }
};

// accepted.json: the last manifest that passed every check.
struct Accepted {
  int64_t build = 0;
  int64_t sequence = 0;
  std::string digest;  // CanonicalDigest of its body
  template <class V>
  void Fields(V& v) {
    v("build", build);
    v("sequence", sequence);
    v("digest", digest);
  }
};

// result.json, written by the installer.
struct Result {
  std::string status;  // "updated" or "rolled-back"
  std::string message;
  int64_t build = 0;
  base::Time at;
  template <class V>
  void Fields(V& v) {
    v("status", status);
    v("message", message);
    v("build", build);
    v("at", at);
  }
};

// Takes the path of the staged release.json.
using Handoff = std::function<base::Status(const std::string& release_json)>;

class Manager {
 public:
  std::string dir;       // the data directory
  std::string url;       // the release manifest: <repository>/app/stable/manifest.json
  std::string platform;  // the archive used from a manifest
  Trust trust;
  int64_t current = 0;  // the running build

  Manager() = default;
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A copy of the state: re-read from state.json while no task of ours runs, with the
  // installer's result applied and the phase of work that died with its process turned into
  // "error".
  appupdate::State State();
  bool Busy();

  // Starts a manifest check in the background; "another update is already running" while a
  // check or staging holds stage.lock here or in the other process.
  base::Status CheckAsync();
  // Stages that build in the background, then calls the hand-off with the staged release.json;
  // "an application update is already running" while this manager has a task.
  base::Status InstallAsync(int64_t build, Handoff handoff);
  // Cancels a running check or download; nothing while installing.
  void Cancel();
  // The periodic check: first after 3 s, then every 6 h plus up to 30 minutes, checking when the
  // shared checkedAt is older than 6 h, no installer transaction is pending and
  // VELLASTONE_DISABLE_UPDATE_CHECKS is not "1". Returns when stop is requested.
  void Run(std::stop_token stop);
  // Checks, downloads, verifies and stages the build under stage.lock; the path of release.json
  // in the release directory.
  base::Result<std::string> Stage(std::stop_token stop, int64_t build);

 private:
  friend std::unique_ptr<Manager> New(const std::string& data_dir);
  struct Checked {
    std::string raw;
    Manifest manifest;
  };

  // Applies the edit under mu_ and saves the state (a failed save is ignored).
  void Change(const std::function<void(appupdate::State&)>& edit);
  base::Result<std::stop_token> Begin(const std::string& phase);
  void Finish(const base::Status& outcome);
  base::Result<Checked> Check(std::stop_token stop);
  base::Result<std::string> Fetch(std::stop_token stop, const std::string& address, size_t limit);
  // Fills in what comes from the running program.
  void SetProgramFields(appupdate::State& s) const;
  std::string Path(const char* name) const;
  // Joins a task that has finished; called under mu_.
  void ReapTask();

  std::mutex mu_;
  appupdate::State state_;
  bool busy_ = false;
  std::optional<std::stop_source> cancel_;
  std::thread task_;
};

// The manager of the data directory with its state loaded from state.json and result.json.
std::unique_ptr<Manager> New(const std::string& data_dir);

}  // namespace appupdate
