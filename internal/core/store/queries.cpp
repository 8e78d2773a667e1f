#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "base/file.h"
#include "base/random.h"
#include "core/alerts/policy.h"
#include "core/config/redact.h"
#include "core/network/network.h"
#include "core/store/store.h"

namespace core {
namespace {

using std::chrono::hours;

// The severities that meet a threshold, as a JSON list for "IN (SELECT value FROM json_each(?))";
// SQL NULL when there is no threshold.
std::optional<std::string> SeveritiesAtLeast(const std::optional<std::string>& threshold) {
  if (!threshold || threshold->empty()) return std::nullopt;
  const int min = SeverityRank(NormalizeThreshold(*threshold));
  std::vector<std::string> words;
  for (const char* s : {"info", "low", "medium", "high"}) {
    if (SeverityRank(s) >= min) words.emplace_back(s);
  }
  return base::json::Encode(words);
}

template <class T>
std::vector<T> DecodeAll(const base::Result<std::vector<Row>>& rows) {
  std::vector<T> out;
  if (!rows) return out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    T item;
    (void)base::json::Decode(row.Text(0), item, false);
    out.push_back(std::move(item));
  }
  return out;
}

int64_t FileSize(const std::string& path) {
  auto st = base::Stat(path);
  return st ? static_cast<int64_t>(st->st_size) : 0;
}

int64_t RetentionDays(const core::Config& cfg) { return cfg.retentionDays > 0 ? cfg.retentionDays : 30; }

}  // namespace

// --- incidents ----------------------------------------------------------------------------------

base::Result<core::Incident> Store::IncidentHeader(std::string_view id) {
  auto row = db_->QueryRow("SELECT data FROM incidents WHERE id=?", id);
  if (!row) return std::unexpected(row.error());
  core::Incident incident;
  auto decoded = base::json::Decode(row->Text(0), incident, false);
  Hydrate(incident);
  if (!decoded) return std::unexpected(decoded.error());
  return incident;
}

base::Result<std::vector<core::Incident>> Store::Incidents(int64_t limit, int64_t offset, std::string_view q,
                                                           std::string_view status,
                                                           std::optional<std::string> threshold) {
  if (limit < 1 || limit > 100) limit = 50;
  if (offset < 0) offset = 0;
  const auto severities = SeveritiesAtLeast(threshold);
  base::Result<std::vector<Row>> rows;
  if (q.starts_with("hmac256:")) {
    rows = db_->QueryAll(
        "SELECT data FROM incidents WHERE id IN (SELECT e.incident FROM event_secrets s JOIN events e ON e.id=s.event "
        "WHERE s.secret_id=?1) "
        "AND (?2='' OR json_extract(data, '$.status')=?2) "
        "AND (?3 IS NULL OR json_extract(data, '$.severity') IN (SELECT value FROM json_each(?3))) "
        "ORDER BY updated DESC LIMIT ?4 OFFSET ?5",
        q, status, severities, limit, offset);
  } else {
    rows = db_->QueryAll(
        "SELECT data FROM incidents WHERE (?1='' OR source LIKE '%'||?1||'%' "
        "OR json_extract(data, '$.summary') LIKE '%'||?1||'%' "
        "OR EXISTS (SELECT 1 FROM json_each(data, '$.targets') t "
        "           WHERE CAST(json_extract(t.value, '$.port') AS TEXT) LIKE '%'||?1||'%') "
        "OR EXISTS (SELECT 1 FROM json_each(data, '$.exposedPorts') p WHERE CAST(p.value AS TEXT) LIKE '%'||?1||'%') "
        "OR EXISTS (SELECT 1 FROM json_each(data, '$.exposedServices') s "
        "           WHERE json_extract(s.value, '$.service') LIKE '%'||?1||'%')) "
        "AND (?2='' OR json_extract(data, '$.status')=?2) "
        "AND (?3 IS NULL OR json_extract(data, '$.severity') IN (SELECT value FROM json_each(?3))) "
        "ORDER BY updated DESC LIMIT ?4 OFFSET ?5",
        q, status, severities, limit, offset);
  }
  if (!rows) return std::unexpected(rows.error());
  auto out = DecodeAll<core::Incident>(rows);
  for (auto& incident : out) Hydrate(incident);
  return out;
}

base::Result<IncidentDetail> Store::Incident(std::string_view id) {
  IncidentDetail out;
  {
    auto c = db_->Acquire();
    if (!c) return std::unexpected(c.error());
    auto row = c->QueryRow("SELECT data FROM incidents WHERE id=?", id);
    if (!row) return std::unexpected(row.error());
    (void)base::json::Decode(row->Text(0), out.incident, false);
    auto events = c->QueryAll("SELECT data FROM events WHERE incident=? ORDER BY at, id LIMIT 500", id);
    if (!events) return std::unexpected(events.error());
    out.events = DecodeAll<Event>(events);
  }
  for (auto& event : out.events) Hydrate(event);
  Hydrate(out.incident);
  return out;
}

base::Status Store::EditIncident(std::string_view id, std::string_view status, std::string_view notes,
                                 base::Time mutedUntil) {
  std::lock_guard lock(mu_);
  auto current = Incident(id);
  if (!current) return std::unexpected(current.error());
  if (status != "new" && status != "acknowledged" && status != "resolved") return base::Fail("unknown review status");
  core::Incident& incident = current->incident;
  incident.status = std::string(status);
  incident.notes = Redact(notes);
  incident.mutedUntil = mutedUntil;
  auto written = db_->Exec("UPDATE incidents SET data=? WHERE id=?", base::json::Encode(incident), id);
  if (!written) return std::unexpected(written.error());
  return {};
}

// --- devices seen by the decoys -------------------------------------------------------------------

std::vector<core::Device> Store::Devices() {
  auto devices = DecodeAll<core::Device>(
      db_->QueryAll("SELECT data FROM devices ORDER BY json_extract(data, '$.lastSeen') DESC LIMIT 500"));
  for (auto& d : devices) {
    d.macAssignment = MacAssignment(d.mac);
    if (d.macAssignment != "universal") d.vendor.clear();
  }
  return devices;
}

core::Device Store::ObserveDevice(std::string_view ip, std::string_view mac, std::string_view name,
                                  std::string_view vendor) {
  std::lock_guard lock(mu_);
  auto c = db_->Acquire();
  if (!c) return core::Device{};
  return ObserveDevice(*c, ip, mac, name, vendor);
}

core::Device Store::ObserveDevice(Conn& c, std::string_view ip, std::string_view mac, std::string_view name,
                                  std::string_view vendor) {
  const std::string canonical = CanonicalMac(mac);
  const std::string key = canonical.empty() ? std::string(ip) : canonical;
  const base::Time now = base::Now();
  core::Device d;
  auto row = c.QueryRow("SELECT data FROM devices WHERE id=?", key);
  if (!row || !base::json::Decode(row->Text(0), d, false)) {
    d = core::Device{};
    d.id = key;
    d.firstSeen = now;
    d.confidence = "IP observed; identity unknown";
  }
  d.ip = std::string(ip);
  d.mac = canonical;
  d.lastSeen = now;
  if (!name.empty()) {
    d.name = std::string(name);
    d.confidence = "Locally resolved hostname";
  }
  if (!canonical.empty()) d.confidence = "Local neighbor observation";
  if (!vendor.empty()) d.vendor = std::string(vendor);
  d.macAssignment = MacAssignment(canonical);
  if (d.macAssignment != "universal") d.vendor.clear();
  if (std::find(d.addresses.begin(), d.addresses.end(), d.ip) == d.addresses.end()) d.addresses.push_back(d.ip);
  (void)c.Exec(
      "INSERT INTO devices(id, ip, mac, data) VALUES(?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET ip=excluded.ip, mac=excluded.mac, data=excluded.data",
      d.id, d.ip, d.mac, base::json::Encode(d));
  return d;
}

base::Status Store::LabelDevice(std::string_view id, std::string_view label) {
  std::lock_guard lock(mu_);
  auto row = db_->QueryRow("SELECT data FROM devices WHERE id=?", id);
  if (!row) return std::unexpected(row.error());
  core::Device d;
  (void)base::json::Decode(row->Text(0), d, false);
  d.label = Redact(label);
  auto written = db_->Exec("UPDATE devices SET data=? WHERE id=?", base::json::Encode(d), id);
  if (!written) return std::unexpected(written.error());
  return {};
}

// --- module update log ----------------------------------------------------------------------------

UpdateRecord Store::LogUpdate(UpdateRecord record) {
  if (record.id.empty()) record.id = base::NewID();
  record.at = base::Now();
  (void)db_->Exec("INSERT INTO updates(id, at, data) VALUES(?, ?, ?)", record.id, record.at.UnixMilli(),
                  base::json::Encode(record));
  return record;
}

std::vector<UpdateRecord> Store::Updates() {
  return DecodeAll<UpdateRecord>(db_->QueryAll("SELECT data FROM updates ORDER BY at DESC, rowid DESC LIMIT 100"));
}

// --- notification deliveries ------------------------------------------------------------------------

base::Status Store::QueueDelivery(const Delivery& d) {
  auto done = db_->Exec("INSERT INTO deliveries(id, incident, channel, next, state, data) VALUES(?, ?, ?, ?, ?, ?)",
                        d.id, d.incidentId, d.channel, d.next.UnixMilli(), d.state, base::json::Encode(d));
  if (!done) return std::unexpected(done.error());
  return {};
}

base::Status Store::QueueIncidentDelivery(const Delivery& d) {
  auto done = db_->Exec(
      "INSERT INTO deliveries SELECT ?, ?, ?, ?, ?, ? "
      "WHERE EXISTS (SELECT 1 FROM incidents WHERE id=? AND json_extract(data, '$.status')!='resolved')",
      d.id, d.incidentId, d.channel, d.next.UnixMilli(), d.state, base::json::Encode(d), d.incidentId);
  if (!done) return std::unexpected(done.error());
  if (*done == 0) return base::Fail(NoRowsError());
  return {};
}

std::vector<Delivery> Store::Deliveries(bool due) {
  if (due) {
    return DecodeAll<Delivery>(db_->QueryAll(
        "SELECT data FROM deliveries WHERE state='pending' AND next<=? ORDER BY next LIMIT 10", base::Now().UnixMilli()));
  }
  return DecodeAll<Delivery>(db_->QueryAll("SELECT data FROM deliveries ORDER BY next DESC LIMIT 100"));
}

void Store::SaveDelivery(const Delivery& d) {
  (void)db_->Exec("UPDATE deliveries SET next=?, state=?, data=? WHERE id=?", d.next.UnixMilli(), d.state,
                  base::json::Encode(d), d.id);
}

// --- counters, export, retention ------------------------------------------------------------------------

core::Stats Store::Stats(std::optional<std::string> threshold) {
  core::Stats s;
  auto count = [&](std::string_view sql, auto... args) -> int64_t {
    auto row = db_->QueryRow(sql, args...);
    return row ? row->Int(0) : 0;
  };
  s.incidents = count("SELECT count(*) FROM incidents");
  s.open = count(
      "SELECT count(*) FROM incidents WHERE json_extract(data, '$.status')='new' "
      "AND json_extract(data, '$.severity') IN (SELECT value FROM json_each(?))",
      *SeveritiesAtLeast(NormalizeThreshold(threshold.value_or(""))));
  s.events = count("SELECT count(*) FROM events");
  s.devices = count("SELECT count(*) FROM devices");
  const std::string db = base::JoinPath(dir_, "brellow.db");
  s.storageBytes = FileSize(db) + FileSize(db + "-wal");
  return s;
}

base::Result<std::vector<Event>> Store::ExportPage(int64_t afterMs, std::string_view afterId, int64_t cutoffMs) {
  auto rows = db_->QueryAll(
      "SELECT data FROM events WHERE (at, id) > (?, ?) AND at <= ? ORDER BY at, id LIMIT 1000", afterMs, afterId,
      cutoffMs);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Event> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    Event event;
    VS_TRY(base::json::Decode(row.Text(0), event, false));
    event.summary = Redact(event.summary);
    event.evidence = Redact(event.evidence);
    event.secretsRetained = false;
    out.push_back(std::move(event));
  }
  return out;
}

void Store::Prune(const core::Config& cfg) {
  constexpr int64_t kMiB = 1'048'576;
  const int64_t days = RetentionDays(cfg);
  if (hooks_.pruneScans) hooks_.pruneScans(*this, days);
  if (hooks_.pruneInventory) hooks_.pruneInventory(*this, days);

  std::lock_guard lock(mu_);
  const base::Time now = base::Now();
  const int64_t cutoff = now.Add(-hours(24 * days)).UnixMilli();
  (void)db_->Exec("DELETE FROM events WHERE at < ?", cutoff);
  (void)db_->Exec("UPDATE events SET raw='' WHERE at < ? AND raw != ''", now.Add(-hours(24 * 7)).UnixMilli());
  constexpr char kEmptyIncidents[] =
      "DELETE FROM incidents WHERE NOT EXISTS (SELECT 1 FROM events WHERE events.incident=incidents.id)";
  (void)db_->Exec(kEmptyIncidents);

  // Measured in bytes, as the budget that recording enforces is.
  const int64_t budget = cfg.evidenceBudgetMB > 0 ? cfg.evidenceBudgetMB : 1024;
  const int64_t target = budget * 8 * kMiB / 10;
  for (int pass = 0; pass < 20; ++pass) {
    auto used = db_->QueryRow("SELECT bytes FROM evidence_usage WHERE id=1");
    if (!used || used->Int(0) < target) break;
    if (!db_->Exec("DELETE FROM events WHERE id IN (SELECT id FROM events ORDER BY at, id LIMIT 1000)")) break;
  }
  (void)db_->Exec(kEmptyIncidents);
  (void)db_->Exec("DELETE FROM updates WHERE at < ?", now.Add(-hours(24 * 90)).UnixMilli());
  (void)db_->Exec("DELETE FROM deliveries WHERE state != 'pending' AND next < ?", cutoff);
  (void)TruncateLog();
  (void)db_->Exec("PRAGMA incremental_vacuum(1000)");
}

base::Result<bool> Store::TruncateLog(bool wait) {
  auto c = db_->Acquire();
  if (!c) return std::unexpected(c.error());
  std::optional<std::chrono::milliseconds> waits;
  if (!wait) waits = c->SetBusyTimeout(std::chrono::milliseconds(0));
  // One row: whether a reader kept the checkpoint from finishing, then the log's frames.
  auto row = c->QueryRow("PRAGMA wal_checkpoint(TRUNCATE)");
  if (waits) c->SetBusyTimeout(*waits);
  if (!row) return std::unexpected(row.error());
  return row->Int(0) == 0;
}

base::Result<bool> Store::CheckpointLog() {
  // One row: whether the checkpoint was kept from its work, the log's frames, and those copied.
  auto row = db_->QueryRow("PRAGMA wal_checkpoint(PASSIVE)");
  if (!row) return std::unexpected(row.error());
  return row->Int(1) == row->Int(2);
}

}  // namespace core
