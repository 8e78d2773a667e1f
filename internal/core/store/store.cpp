#include "core/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/alerts/secrets.h"

namespace core {
namespace {

constexpr char kDatabaseFile[] = "brellow.db";
constexpr int64_t kSchemaVersion = 1;

// Auto-vacuum comes first: switching to WAL writes the database header, after which a new file
// could no longer take the auto-vacuum mode. Setting it writes the header each time, so it is set
// only on a file that is not in that mode yet: one that is opens without a write.
constexpr char kAutoVacuum[] = "PRAGMA auto_vacuum=INCREMENTAL;";
constexpr int64_t kIncrementalVacuum = 2;
constexpr char kConnectionSettings[] = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA busy_timeout=5000;
PRAGMA foreign_keys=ON;
)sql";

// Tables 1 to 15 with their indexes, in their fixed order. The script only ever creates.
constexpr char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS sharing_outbox(id TEXT PRIMARY KEY, created INTEGER NOT NULL, next INTEGER NOT NULL,
  state TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, policy TEXT NOT NULL, payload TEXT NOT NULL,
  message TEXT NOT NULL DEFAULT '', finished INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS sharing_due ON sharing_outbox(state, next);
CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS incidents(id TEXT PRIMARY KEY, source TEXT NOT NULL, mac TEXT NOT NULL,
  updated INTEGER NOT NULL, synthetic INTEGER NOT NULL, data TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS incident_source ON incidents(source, updated);
CREATE INDEX IF NOT EXISTS incident_mac ON incidents(mac COLLATE NOCASE, updated DESC);
CREATE INDEX IF NOT EXISTS incident_time ON incidents(updated DESC);
CREATE TABLE IF NOT EXISTS events(id TEXT PRIMARY KEY, incident TEXT NOT NULL, at INTEGER NOT NULL,
  data TEXT NOT NULL, raw TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS event_incident ON events(incident, at);
CREATE INDEX IF NOT EXISTS event_time ON events(at);
CREATE TABLE IF NOT EXISTS sharing_sources(id TEXT PRIMARY KEY REFERENCES sharing_outbox(id) ON DELETE CASCADE,
  event TEXT NOT NULL REFERENCES events(id) ON DELETE CASCADE);
CREATE INDEX IF NOT EXISTS sharing_source_event ON sharing_sources(event);
CREATE INDEX IF NOT EXISTS event_export ON events(at, id);
CREATE TABLE IF NOT EXISTS event_secrets(event TEXT NOT NULL REFERENCES events(id) ON DELETE CASCADE,
  secret_id TEXT NOT NULL, PRIMARY KEY(secret_id, event));
CREATE INDEX IF NOT EXISTS secret_event ON event_secrets(event);
CREATE TABLE IF NOT EXISTS devices(id TEXT PRIMARY KEY, ip TEXT NOT NULL, mac TEXT NOT NULL, data TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS device_ip ON devices(ip);
CREATE TABLE IF NOT EXISTS updates(id TEXT PRIMARY KEY, at INTEGER NOT NULL, data TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS deliveries(id TEXT PRIMARY KEY, incident TEXT NOT NULL, channel TEXT NOT NULL,
  next INTEGER NOT NULL, state TEXT NOT NULL, data TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS delivery_next ON deliveries(state, next);
CREATE TABLE IF NOT EXISTS scan_jobs(id TEXT PRIMARY KEY, at INTEGER NOT NULL, state TEXT NOT NULL, data TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS pending_discoveries(job TEXT NOT NULL REFERENCES scan_jobs(id) ON DELETE CASCADE,
  ip TEXT NOT NULL, port INTEGER NOT NULL, data TEXT NOT NULL, PRIMARY KEY(job, ip, port));
CREATE INDEX IF NOT EXISTS scan_time ON scan_jobs(at DESC);
CREATE TABLE IF NOT EXISTS scan_hosts(job TEXT NOT NULL REFERENCES scan_jobs(id) ON DELETE CASCADE,
  ip TEXT NOT NULL, mac TEXT NOT NULL, data TEXT NOT NULL, PRIMARY KEY(job, ip));
CREATE INDEX IF NOT EXISTS scan_host_ip ON scan_hosts(ip);
CREATE INDEX IF NOT EXISTS scan_host_mac ON scan_hosts(mac);
CREATE TABLE IF NOT EXISTS inventory_devices(id TEXT PRIMARY KEY, network TEXT NOT NULL, ip TEXT NOT NULL,
  mac TEXT NOT NULL, observed INTEGER NOT NULL, data TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS inventory_network ON inventory_devices(network, observed DESC);
CREATE INDEX IF NOT EXISTS inventory_address ON inventory_devices(ip, mac);
CREATE TABLE IF NOT EXISTS inventory_services(device TEXT NOT NULL REFERENCES inventory_devices(id) ON DELETE CASCADE,
  port INTEGER NOT NULL, updated INTEGER NOT NULL, data TEXT NOT NULL, PRIMARY KEY(device, port));
CREATE INDEX IF NOT EXISTS inventory_service_time ON inventory_services(updated);
CREATE TABLE IF NOT EXISTS inventory_changes(id TEXT PRIMARY KEY,
  device TEXT NOT NULL REFERENCES inventory_devices(id) ON DELETE CASCADE, at INTEGER NOT NULL, data TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS inventory_change_time ON inventory_changes(device, at DESC);
)sql";
// Written only when the file is not at the version yet: a file that holds every table already
// takes the script without a write, so that it opens on a disk without room.
constexpr char kSchemaVersionUpdate[] = "PRAGMA user_version=1;\n";

// Byte lengths, not characters: text is cast to its UTF-8 bytes first.
constexpr char kEvidenceBudget[] = R"sql(
BEGIN;
CREATE TABLE IF NOT EXISTS evidence_usage(id INTEGER PRIMARY KEY CHECK(id=1), bytes INTEGER NOT NULL);
INSERT OR IGNORE INTO evidence_usage(id, bytes)
  SELECT 1, coalesce(sum(length(CAST(data AS BLOB)) + length(CAST(raw AS BLOB))), 0) FROM events;
CREATE TRIGGER IF NOT EXISTS evidence_insert AFTER INSERT ON events BEGIN
  UPDATE evidence_usage SET bytes = bytes + length(CAST(new.data AS BLOB)) + length(CAST(new.raw AS BLOB)) WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS evidence_delete AFTER DELETE ON events BEGIN
  UPDATE evidence_usage SET bytes = bytes - length(CAST(old.data AS BLOB)) - length(CAST(old.raw AS BLOB)) WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS evidence_update AFTER UPDATE OF data, raw ON events BEGIN
  UPDATE evidence_usage SET bytes = bytes + length(CAST(new.data AS BLOB)) + length(CAST(new.raw AS BLOB))
    - length(CAST(old.data AS BLOB)) - length(CAST(old.raw AS BLOB)) WHERE id=1;
END;
COMMIT;
)sql";

// Makes the database file private before SQLite sees it: the write-ahead log and shared-memory
// files that SQLite creates take the database file's mode, so they are private from creation.
base::Status PrepareDatabaseFile(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(base::Error::Sys(errno));
  ::fchmod(fd.get(), 0600);
  for (const char* suffix : {"-wal", "-shm"}) ::chmod((path + suffix).c_str(), 0600);
  return {};
}

}  // namespace

base::Result<std::string> GetSettingText(Conn& c, std::string_view key) {
  auto row = c.QueryRow("SELECT value FROM settings WHERE key=?", key);
  if (!row) return std::unexpected(row.error());
  return row->Text(0);
}

base::Status SetSettingText(Conn& c, std::string_view key, std::string_view json) {
  auto done = c.Exec("INSERT INTO settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                     key, json);
  if (!done) return std::unexpected(done.error());
  return {};
}

base::Result<std::string> StoreSettings::Get(const std::string& key) {
  auto c = store_.db_->Acquire();
  if (!c) return std::unexpected(c.error());
  return GetSettingText(*c, key);
}

base::Status StoreSettings::Set(const std::string& key, const std::string& json) {
  auto c = store_.db_->Acquire();
  if (!c) return std::unexpected(c.error());
  return SetSettingText(*c, key, json);
}

base::Result<std::unique_ptr<Store>> OpenStore(std::string_view dirText, StoreHooks hooks) {
  const std::string_view trimmed = base::TrimSpace(dirText);
  if (trimmed.empty()) return base::Fail("application data directory is required");
  std::error_code ec;
  const std::string dir = std::filesystem::absolute(std::string(trimmed), ec).lexically_normal().string();
  if (ec) return base::Fail(base::Error::Sys(ec.value()));
  VS_TRY(base::MkdirAll(dir, 0700));

  const std::string path = base::JoinPath(dir, kDatabaseFile);
  VS_TRY(PrepareDatabaseFile(path));
  auto db = Database::Open(path);
  if (!db) return std::unexpected(db.error());

  // Until the version is known to be ours, closing must not checkpoint a newer program's log
  // into the file.
  (*db)->CheckpointOnClose(false);
  auto version = (*db)->QueryRow("PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  if (version->Int(0) > kSchemaVersion) {
    (*db)->Close();
    return base::Fail("this data needs a newer Vellastone application; no changes were made");
  }

  (*db)->CheckpointOnClose(true);
  std::unique_ptr<Store> store(new Store(std::move(*db), dir, std::move(hooks)));
  if (version->Int(0) == 0) {
    auto tables = store->db_->QueryRow("SELECT count(*) FROM sqlite_master WHERE type='table'");
    if (!tables) return std::unexpected(tables.error());
    if (tables->Int(0) > 0) {
      VS_TRY(store->Backup(fmt::format("before-migration-{}.db", base::Now().FormatLocalStamp()),
                           "migration backup failed"));
    }
  }
  {
    auto c = store->db_->Acquire();
    if (!c) return std::unexpected(c.error());
    auto vacuum = c->QueryRow("PRAGMA auto_vacuum");
    if (!vacuum) return std::unexpected(vacuum.error());
    if (vacuum->Int(0) != kIncrementalVacuum) VS_TRY(c->ExecScript(kAutoVacuum));
    VS_TRY(c->ExecScript(kConnectionSettings));
    const std::string script = fmt::format("BEGIN;\n{}{}COMMIT;\n", kSchema,
                                           version->Int(0) == kSchemaVersion ? "" : kSchemaVersionUpdate);
    if (auto created = c->ExecScript(script); !created) {
      c->ExecScript("ROLLBACK");
      return std::unexpected(created.error());
    }
  }
  ::chmod(path.c_str(), 0600);

  VS_TRY(store->LoadSecretKey());
  VS_TRY(store->MigrateDiscoveryInfo());
  if (store->Hooks().migrateRiskGuidance) VS_TRY(store->Hooks().migrateRiskGuidance(*store));
  VS_TRY(store->MigrateIncidentTargets());
  VS_TRY(store->InitEvidenceBudget());
  return store;
}

Store::~Store() { Close(); }

void Store::Close() { db_->Close(); }

void Store::ReleaseMemory() { db_->ReleaseMemory(); }

base::Status Store::Transact(const std::function<base::Status(Transaction&)>& work) {
  std::lock_guard lock(mu_);
  auto tx = db_->Begin();
  if (!tx) return std::unexpected(tx.error());
  VS_TRY(work(*tx));
  return tx->Commit();
}

base::Status Store::WithConnection(const std::function<base::Status(Conn&)>& work) {
  auto c = db_->Acquire();
  if (!c) return std::unexpected(c.error());
  return work(*c);
}

base::Status Store::ReadTransact(const std::function<base::Status(Conn&)>& work) {
  auto tx = db_->BeginRead();
  if (!tx) return std::unexpected(tx.error());
  return work(*tx);
}

base::Status Store::QuickCheck() {
  auto row = db_->QueryRow("PRAGMA quick_check");
  if (!row) return std::unexpected(row.error());
  if (row->Text(0) != "ok") return base::Fail("database integrity check failed");
  return {};
}

base::Status Store::Backup(const std::string& name, std::string_view failure) {
  const std::string path = base::JoinPath(dir_, name);
  // VACUUM INTO accepts an empty file: creating it first keeps a backup of secrets private from
  // its first byte.
  {
    base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(base::Error::Sys(errno).Wrap(failure));
  }
  if (auto done = db_->Exec("VACUUM INTO ?", path); !done) {
    ::unlink(path.c_str());
    return std::unexpected(done.error().Wrap(failure));
  }
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(base::Error::Sys(errno));
  return {};
}

base::Status Store::InitEvidenceBudget() {
  auto c = db_->Acquire();
  if (!c) return std::unexpected(c.error());
  if (auto done = c->ExecScript(kEvidenceBudget); !done) {
    c->ExecScript("ROLLBACK");
    return std::unexpected(done.error());
  }
  return {};
}

base::Status Store::ReserveEvidence(Transaction& tx, int64_t n) {
  constexpr int64_t kMiB = 1'048'576;
  constexpr int kPasses = 16;
  auto used = tx.QueryRow("SELECT bytes FROM evidence_usage WHERE id=1");
  if (!used) return std::unexpected(used.error());
  const int64_t* remembered = tx.Recalled<int64_t>("evidence budget");
  if (!remembered) {
    int64_t read = 1024 * kMiB;
    auto configured =
        tx.QueryRow("SELECT json_extract(value, '$.evidenceBudgetMB') FROM settings WHERE key='config'");
    if (configured && !configured->Null(0)) read = configured->Int(0) * kMiB;
    remembered = &tx.Remember("evidence budget", read <= 0 ? 1024 * kMiB : read);
  }
  const int64_t budget = *remembered;

  int64_t bytes = used->Int(0);
  for (int pass = 0; bytes + n > budget; ++pass) {
    if (pass == kPasses) return base::Fail("evidence budget reached; older evidence is awaiting retention cleanup");
    auto deleted = tx.Exec("DELETE FROM events WHERE id IN (SELECT id FROM events ORDER BY at, id LIMIT 128)");
    if (!deleted) return std::unexpected(deleted.error());
    auto again = tx.QueryRow("SELECT bytes FROM evidence_usage WHERE id=1");
    if (!again) return std::unexpected(again.error());
    bytes = again->Int(0);
  }
  return {};
}

base::Status Store::LoadSecretKey() {
  constexpr char kKey[] = "secret-fingerprint-key-v1";
  const std::vector<uint8_t> fresh = base::RandomBytes(32);
  std::string encoded;
  base::json::AppendString(encoded, EncodeSecretKey(fresh));
  auto c = db_->Acquire();
  if (!c) return std::unexpected(c.error());
  auto inserted = c->Exec("INSERT INTO settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO NOTHING", kKey, encoded);
  if (!inserted) return std::unexpected(inserted.error());
  std::string stored;
  VS_TRY(GetSetting(*c, kKey, stored));
  auto key = DecodeSecretKey(stored);
  if (!key) return base::Fail("invalid secret fingerprint key; restore the data backup");
  secretKey_ = *key;
  return {};
}

base::Status Store::MigrateDiscoveryInfo() {
  constexpr char kFlag[] = "discovery-info-v1";
  {
    auto c = db_->Acquire();
    if (!c) return std::unexpected(c.error());
    auto text = GetSettingText(*c, kFlag);
    if (!text && !IsNoRows(text.error())) return std::unexpected(text.error());
    bool done = false;
    if (text && base::json::Decode(*text, done) && done) return {};
  }
  // Decoy findings are never "info" and discovery findings never "low".
  auto count = db_->QueryRow(R"sql(
    SELECT (SELECT count(*) FROM events WHERE
              (coalesce(json_extract(data, '$.origin'), '') = 'discovery' AND json_extract(data, '$.severity') = 'low')
           OR (coalesce(json_extract(data, '$.origin'), '') != 'discovery' AND json_extract(data, '$.severity') = 'info'))
         + (SELECT count(*) FROM incidents WHERE
              (coalesce(json_extract(data, '$.origin'), '') = 'discovery' AND json_extract(data, '$.severity') = 'low')
           OR (coalesce(json_extract(data, '$.origin'), '') != 'discovery' AND json_extract(data, '$.severity') = 'info')))sql");
  if (!count) return std::unexpected(count.error());
  if (count->Int(0) > 0) {
    VS_TRY(Backup(fmt::format("before-alert-levels-{}-{}.db", base::Now().FormatLocalStamp(), base::NewID()),
                  "alert-level migration backup failed"));
  }

  auto tx = db_->Begin();
  if (!tx) return std::unexpected(tx.error());
  static constexpr const char* kSteps[] = {
      R"sql(UPDATE events SET data = json_set(data, '$.severity', 'low')
            WHERE coalesce(json_extract(data, '$.origin'), '') != 'discovery' AND json_extract(data, '$.severity') = 'info')sql",
      R"sql(UPDATE events SET data = json_set(data, '$.severity', 'info')
            WHERE json_extract(data, '$.origin') = 'discovery' AND json_extract(data, '$.severity') = 'low')sql",
      R"sql(UPDATE incidents SET data = json_set(data, '$.severity', 'low')
            WHERE coalesce(json_extract(data, '$.origin'), '') != 'discovery' AND json_extract(data, '$.severity') = 'info')sql",
      R"sql(UPDATE incidents SET data = json_set(data, '$.severity', 'info')
            WHERE json_extract(data, '$.origin') = 'discovery' AND json_extract(data, '$.severity') = 'low')sql",
      R"sql(UPDATE events SET data = json_set(data, '$.detection', 'inventory.port-open')
            WHERE json_extract(data, '$.origin') = 'discovery' AND json_extract(data, '$.kind') = 'port-open')sql",
      R"sql(UPDATE deliveries SET data = CASE WHEN json_type(data, '$.payload') = 'text'
              THEN json_set(data, '$.severity', 'info', '$.payload',
                            replace(json_extract(data, '$.payload'), 'Varrowe · LOW', 'Varrowe · INFO'))
              ELSE json_set(data, '$.severity', 'info') END
            WHERE state = 'pending' AND json_extract(data, '$.severity') = 'low'
              AND EXISTS (SELECT 1 FROM incidents i WHERE i.id = deliveries.incident
                          AND json_extract(i.data, '$.origin') = 'discovery' AND json_extract(i.data, '$.severity') = 'info'))sql",
      R"sql(UPDATE deliveries SET data = json_set(data, '$.severity', 'low')
            WHERE state = 'pending' AND json_extract(data, '$.severity') = 'info'
              AND EXISTS (SELECT 1 FROM incidents i WHERE i.id = deliveries.incident
                          AND coalesce(json_extract(i.data, '$.origin'), '') != 'discovery'
                          AND json_extract(i.data, '$.severity') = 'low'))sql",
  };
  for (const char* step : kSteps) {
    auto done = tx->Exec(step);
    if (!done) return std::unexpected(done.error());
  }
  VS_TRY(SetSetting(*tx, kFlag, true));
  return tx->Commit();
}

}  // namespace core
