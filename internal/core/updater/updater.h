// The module updater: the service's client of the signed module repository. Periodically, and
// when the user asks, it refreshes the repository's TUF metadata, reads the module catalog from
// it, turns off installed releases the publisher revoked and, with automatic updates, installs
// every catalog module that is new or has another version. An install downloads one package,
// checks it, merges the release with the user's profile, validates the engine in a worker,
// stores the release in an immutable directory under "modules", saves the configuration,
// reconciles, and rolls the configuration back when an updated decoy does not come up.
//
// Data directory: modules/<id>/<version>/ (manifest.json, engine.wasm), modules/.staging-<id>
// during an install, updates/metadata (trusted metadata), updates/downloads (downloaded
// targets), trusted-root.json (the root of a custom repository).
//
// Locks: the updater's own operation lock serialises checks and installs and is held for their
// whole length; the service's change lock is taken inside it (never the other way round). The
// state read takes neither, so it answers at once while a check or install runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "core/config/config.h"
#include "core/store/records.h"
#include "core/store/store.h"
#include "core/updater/tuf.h"
#include "diagnostics/diagnostics.h"
#include "engineipc/limits.h"
#include "httpclient/httpclient.h"

namespace core {

// One module on offer.
struct CatalogEntry {
  std::string id;
  std::string name;  // display name, used in notices
  std::string version;
  std::string target;  // the package among the repository's targets
  std::string description;
  bool revoked = false;  // the publisher withdrew this release

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("name", name);
    v("version", version);
    v("target", target);
    v("description", description);
    v("revoked", revoked);
  }
};

// The repository's target "catalog.json", kept under the settings key "catalog".
struct Catalog {
  int64_t schemaVersion = 1;
  std::vector<CatalogEntry> modules;  // at most 256

  template <class V>
  void Fields(V& v) {
    v("schemaVersion", schemaVersion);
    v("modules", modules);
  }
};

// The reply of GET /api/v1/updates.
struct UpdaterState {
  Catalog catalog;
  base::Time lastCheck;  // start of the last check; the zero time before the first
  std::string error;     // the last failed check's text; empty after a good one
  // What the last failed check came to, when the repository did not answer it in full, at most
  // one of three: it never reached the repository (its host was not found, or no connection or
  // TLS session came about); the repository stopped answering within the deadline; or its
  // certificate failed verification.
  bool unreachable = false;
  bool stalled = false;
  bool unverified = false;
  bool configured = true;
  std::string repository;
  std::vector<UpdateRecord> history;  // the 100 newest, newest first

  template <class V>
  void Fields(V& v) {
    v("catalog", catalog);
    v("lastCheck", lastCheck);
    v("error", error);
    v("unreachable", unreachable);
    v("stalled", stalled);
    v("unverified", unverified);
    v("configured", configured);
    v("repository", repository);
    v("history", history);
  }
};

// The service as the updater uses it.
class UpdaterHost {
 public:
  virtual ~UpdaterHost() = default;
  virtual Store& UpdaterStore() = 0;
  // A private copy of the configuration in force.
  virtual core::Config Config() = 0;
  // The configuration with each decoy's status and detail.
  virtual core::Config SnapshotConfig() = 0;
  // The lock every change of the stored configuration holds.
  virtual std::mutex& ChangeLock() = 0;
  // Brings the decoys in line with a saved configuration; the caller holds ChangeLock.
  virtual void Reconcile(core::Config cfg) = 0;
  virtual void Broadcast(const std::string& topic) = 0;
  // Runs the engine's self-test in a worker under the limits.
  virtual base::Status ValidateLimits(const std::string& engine_path, const engineipc::Limits& limits) = 0;
};

// The default repository: VELLASTONE_MODULE_REPOSITORY when set (tests point it at a loopback
// stand-in), else the maker's download host.
std::string DefaultRepository();
// The trust root built into the program for the default repository.
std::string_view BuiltinTrustedRoot();

// True when VELLASTONE_DISABLE_UPDATE_CHECKS is exactly "1".
bool UpdateChecksDisabled();

// The timing of the periodic task.
struct UpdateSchedule {
  std::chrono::nanoseconds first = std::chrono::seconds(30);
  std::chrono::nanoseconds period = std::chrono::hours(6);
  std::chrono::seconds jitter = std::chrono::seconds(1800);  // a random whole number of seconds below it
};

class ModuleUpdater {
 public:
  // The catalog starts as the one stored under "catalog", or empty. Once stop is requested no
  // further repository request starts; fetch replaces the repository's HTTP client (tests).
  ModuleUpdater(UpdaterHost& host, diagnostics::Logger log, std::stop_token stop = {}, TufFetch fetch = {});

  // The periodic task: a check after `first`, then one every period plus a random delay, unless
  // update checks are disabled; ends when stop is requested.
  void Run(std::stop_token stop, const UpdateSchedule& schedule = {});
  // One check: refresh, revocations, and the automatic installs when the user chose them.
  base::Status Check();
  // A manual install of the catalog module with this id, after a refresh.
  base::Status Install(const std::string& id);
  // The install route's task: Install, a "failed" history record when it fails, and the
  // "updates" topic in every case.
  void InstallTask(const std::string& id);
  UpdaterState State();

 private:
  base::Status Refresh();
  void ApplyRevocations();
  base::Status InstallLocked(const std::string& id, bool automatic);
  void Log(std::string module_id, std::string version, std::string status, std::string message);
  void Notice(std::string_view key, std::string_view text);

  UpdaterHost& host_;
  diagnostics::Logger log_;
  std::stop_token stop_;
  TufFetch fetch_;

  std::mutex mu_;  // one check or install at a time
  std::optional<TufClient> tuf_;

  std::mutex state_mu_;  // the state read: catalog_, last_check_, error_, failure_
  Catalog catalog_;
  base::Time last_check_;
  std::string error_;
  httpclient::Failure failure_ = httpclient::Failure::kOther;  // of the last failed check
};

}  // namespace core
