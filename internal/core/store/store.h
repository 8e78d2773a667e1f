// The service's database: `brellow.db` in the data directory, opened once per process.
//
// `OpenStore` creates or upgrades the schema, loads the secret fingerprint key and runs the
// one-time migrations. The database handle and the store lock stay inside: the lock is held for
// every read-modify-write sequence (`Record`, `RecordAll`, `EditIncident`, `ObserveDevice`, `LabelDevice`,
// `Prune`, `BatchIncidents` and every `Transact`, in which the multi-row writers of other
// packages call `RecordEvent`); plain reads and single-statement writers do not take it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "core/config/config.h"
#include "core/config/packages.h"
#include "core/store/records.h"
#include "core/store/sqlite.h"

namespace core {

class Store;

// Steps of recording, reading and pruning that other packages own. An empty member does
// nothing: until a package fills its seam, events and incidents carry no exposure, guidance or
// sharing rows, and pruning leaves scans and the inventory alone.
struct StoreHooks {
  // Completes an event's exposure and guidance; when recording and on every event read.
  std::function<void(Event&)> hydrateEvent;
  // Merges an event's exposure into its incident while recording.
  std::function<void(Incident&, const Event&)> addIncidentExposure;
  // Recomputes an incident's guidance and summaries; when recording and on every read.
  std::function<void(Incident&)> hydrateIncident;
  // Queues the recorded event for sharing inside the recording transaction; failures are silent.
  std::function<void(Transaction&, const Event&)> queueSharing;
  // The guidance migration of `OpenStore`, run after the alert-level migration.
  std::function<base::Status(Store&)> migrateRiskGuidance;
  // Run by `Prune` outside the store lock with the retention in days.
  std::function<void(Store&, int64_t)> pruneScans;
  std::function<void(Store&, int64_t)> pruneInventory;
};

// The outcome of `Record`.
struct RecordResult {
  Incident incident;  // as stored
  bool notify = false;
};

// The outcome of `recordEvent`.
struct RecordedEvent {
  std::string severity;  // the event's final severity
  Incident incident;     // as stored
};

struct IncidentDetail {
  Incident incident;
  std::vector<Event> events;  // the oldest 500, by time
};

// Opens the store of the data directory, creating the directory (0700) and the database (0600).
base::Result<std::unique_ptr<Store>> OpenStore(std::string_view dir, StoreHooks hooks = {});

// Settings inside a connection or transaction: the value's JSON under a key.
base::Result<std::string> GetSettingText(Conn& c, std::string_view key);  // NoRowsError when missing
base::Status SetSettingText(Conn& c, std::string_view key, std::string_view json);

template <class T>
base::Status GetSetting(Conn& c, std::string_view key, T& out) {
  auto text = GetSettingText(c, key);
  if (!text) return std::unexpected(text.error());
  return base::json::Decode(*text, out, false);
}
template <class T>
base::Status SetSetting(Conn& c, std::string_view key, const T& value) {
  return SetSettingText(c, key, base::json::Encode(value));
}

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Dir() const { return dir_; }
  const StoreHooks& Hooks() const { return hooks_; }

  // Waits for the statement in progress and closes the database; later calls fail.
  void Close();
  // Hands the unused part of the database's page cache back to the allocator (when idle).
  void ReleaseMemory();
  // Writes a copy of the database (VACUUM INTO) under the name in the store's directory, private
  // from its first byte; a failure is wrapped in `failure`.
  base::Status Backup(const std::string& name, std::string_view failure);

  // Runs work in one transaction under the store lock and commits when it succeeds; a failure
  // rolls everything back and is returned. work must not call other methods of the store that
  // reach the database: the transaction holds its one connection.
  base::Status Transact(const std::function<base::Status(Transaction&)>& work);
  // Runs work on the connection without the store lock: reads, and writers of single statements
  // that need no read-modify-write. The same rule as for Transact holds inside work.
  base::Status WithConnection(const std::function<base::Status(Conn&)>& work);
  // Runs the reads of work in one read transaction without the store lock, so that they agree
  // with each other while writers commit. The same rule as for Transact holds inside work.
  base::Status ReadTransact(const std::function<base::Status(Conn&)>& work);
  // SQLite's quick check of the whole file: "database integrity check failed" unless it answers
  // "ok".
  base::Status QuickCheck();

  // --- settings ---------------------------------------------------------------------------
  // Decodes the key's value into out; a missing key gives NoRowsError.
  template <class T>
  base::Status Get(std::string_view key, T& out) {
    auto c = db_->Acquire();
    if (!c) return std::unexpected(c.error());
    return GetSetting(*c, key, out);
  }
  // Writes the value's JSON under the key.
  template <class T>
  base::Status Set(std::string_view key, const T& value) {
    auto c = db_->Acquire();
    if (!c) return std::unexpected(c.error());
    return SetSetting(*c, key, value);
  }
  // The stored configuration with its alert threshold normalised. A missing or undecodable
  // value is replaced by the defaults (an undecodable one is first kept under a key
  // "unreadable-config-<time>-<id>"); when the database can't be read the defaults are returned
  // and nothing is written.
  core::Config Config();

  // --- recording --------------------------------------------------------------------------
  // Records one event in its own transaction under the store lock. `threshold` (normalised,
  // "medium" when absent) decides `notify` together with the incident's state.
  base::Result<RecordResult> Record(Event event, std::optional<std::string> threshold = std::nullopt);
  // Records the events in order in one transaction, each stored and grouped as Record does and
  // with its own outcome: one whose recording fails leaves no trace and takes none of the others
  // with it; a failed commit fails them all.
  // first, when given, runs in the same transaction before the events, under a savepoint of its
  // own: what it writes is committed with them, and a failure of its own is rolled back and
  // ignored. It must not call the store's other methods (the transaction holds the lock).
  // lock_wait, when given, is how long the transaction's start waits for another program that
  // holds the database's write lock, instead of the busy timeout.
  std::vector<base::Result<RecordResult>> RecordAll(std::vector<Event> events,
                                                    std::optional<std::string> threshold = std::nullopt,
                                                    const std::function<base::Status(Transaction&)>& first = {},
                                                    std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);
  // The same work inside a transaction of `Transact`. The event is changed in place (time, id,
  // severity, incident id, guidance).
  base::Result<RecordedEvent> RecordEvent(Transaction& tx, Event& event);
  // Makes room for n more bytes of evidence inside tx, deleting the oldest events when needed.
  static base::Status ReserveEvidence(Transaction& tx, int64_t n);

  // --- captured secrets -------------------------------------------------------------------
  // The reference id of a secret value: "hmac256:" and the keyed digest in hexadecimal.
  std::string SecretId(std::string_view value) const;
  // Cuts and repairs evidence and raw text, replaces captured secrets by references and masks
  // the summary, and the evidence and raw text unless retaining. Takes no lock.
  Event PrepareSecrets(bool retain, Event event) const;

  // --- incidents ----------------------------------------------------------------------------
  // One incident without its events, guidance recomputed.
  base::Result<core::Incident> IncidentHeader(std::string_view id);
  // Incidents by last seen, newest first. limit outside 1..100 becomes 50; q searches sources,
  // summaries, target and exposed ports and exposed services, or names a secret reference.
  base::Result<std::vector<core::Incident>> Incidents(int64_t limit, int64_t offset, std::string_view q,
                                                      std::string_view status,
                                                      std::optional<std::string> threshold = std::nullopt);
  base::Result<IncidentDetail> Incident(std::string_view id);
  // status "new", "acknowledged" or "resolved"; notes are masked; a zero mutedUntil unmutes.
  base::Status EditIncident(std::string_view id, std::string_view status, std::string_view notes,
                            base::Time mutedUntil);
  // "acknowledge", "resolve" or "delete" for 1 to 100 incidents, all or nothing.
  base::Status BatchIncidents(std::string_view action, const std::vector<std::string>& ids);

  // --- devices seen by the decoys ------------------------------------------------------------
  std::vector<core::Device> Devices();
  core::Device ObserveDevice(std::string_view ip, std::string_view mac, std::string_view name,
                             std::string_view vendor);
  // The same on c (a transaction of `Transact` or of `RecordAll`'s first work).
  static core::Device ObserveDevice(Conn& c, std::string_view ip, std::string_view mac, std::string_view name,
                                    std::string_view vendor);
  base::Status LabelDevice(std::string_view id, std::string_view label);

  // --- module update log ------------------------------------------------------------------
  UpdateRecord LogUpdate(UpdateRecord record);
  std::vector<UpdateRecord> Updates();

  // --- notification deliveries --------------------------------------------------------------
  base::Status QueueDelivery(const Delivery& delivery);
  // Inserts the delivery only while its incident exists and is not resolved; NoRowsError when
  // nothing was inserted.
  base::Status QueueIncidentDelivery(const Delivery& delivery);
  // due: at most 10 pending deliveries whose time has come, oldest first; otherwise the 100
  // latest by next attempt.
  std::vector<Delivery> Deliveries(bool due);
  void SaveDelivery(const Delivery& delivery);

  // --- counters, export, retention ----------------------------------------------------------
  core::Stats Stats(std::optional<std::string> threshold = std::nullopt);
  // At most 1,000 events after (afterMs, afterId) up to the cut-off, in (at, id) order, with
  // summary and evidence masked.
  base::Result<std::vector<Event>> ExportPage(int64_t afterMs, std::string_view afterId, int64_t cutoffMs);
  void Prune(const core::Config& config);
  // Copies the write-ahead log into the database and cuts the log file to nothing, giving back
  // the room that a large transaction made it take: true once done, false when a reader kept the
  // checkpoint from finishing within the busy timeout, or at once without `wait`, and the log
  // stays as long as it was.
  base::Result<bool> TruncateLog(bool wait = true);
  // Copies into the database what of the write-ahead log no reader still needs, waiting for
  // nobody: true when that was all of it, false when a reader keeps a part in the log, whose
  // room is then not reused and which grows with every commit until the reader lets go.
  base::Result<bool> CheckpointLog();

 private:
  friend base::Result<std::unique_ptr<Store>> OpenStore(std::string_view, StoreHooks);
  friend class StoreSettings;
  Store(std::unique_ptr<Database> db, std::string dir, StoreHooks hooks)
      : db_(std::move(db)), dir_(std::move(dir)), hooks_(std::move(hooks)) {}

  base::Status LoadSecretKey();
  base::Status MigrateDiscoveryInfo();
  base::Status MigrateIncidentTargets();
  base::Status InitEvidenceBudget();

  // The stored configuration, decoded once per change of its text.
  std::shared_ptr<const core::Config> ConfigSnapshot();
  void Hydrate(core::Incident& incident) const;
  void Hydrate(Event& event) const;

  std::unique_ptr<Database> db_;
  std::mutex mu_;
  std::string dir_;
  std::array<uint8_t, 32> secretKey_{};
  StoreHooks hooks_;

  // The last configuration decoded by Config(), reused while the stored text is unchanged.
  std::mutex configMu_;
  std::string configText_;
  std::shared_ptr<const core::Config> configCache_;
};

// The store as the package-defaults rules see it.
class StoreSettings : public ModuleSettings {
 public:
  explicit StoreSettings(Store& store) : store_(store) {}
  base::Result<std::string> Get(const std::string& key) override;
  base::Status Set(const std::string& key, const std::string& json) override;
  std::string DataDir() const override { return store_.Dir(); }

 private:
  Store& store_;
};

}  // namespace core
