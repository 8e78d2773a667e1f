#include <chrono>

#include "base/random.h"
#include "core/scan/guidance.h"
#include "core/scan/scan.h"

namespace core {
namespace {

constexpr int64_t kEventPage = 256;
constexpr int64_t kIncidentPage = 128;
constexpr int64_t kKeptJobs = 20;
constexpr int64_t kHostBytes = 67'108'864;
constexpr int kHostRounds = 20;

// Rewrites the rows of a query in pages by ascending id, one transaction per page; the query
// takes the last id of the page before and returns id and data.
template <class Rewrite>
base::Status RewritePages(Store& store, std::string_view query, int64_t page, const Rewrite& rewrite) {
  std::string after;
  for (size_t rows = page; rows == static_cast<size_t>(page);) {
    VS_TRY(store.Transact([&](Transaction& tx) -> base::Status {
      auto found = tx.QueryAll(query, after);
      if (!found) return std::unexpected(found.error());
      rows = found->size();
      for (const Row& row : *found) {
        VS_TRY(rewrite(tx, row.Text(0), row.Text(1)));
        after = row.Text(0);
      }
      return {};
    }));
  }
  return {};
}

base::Status RewriteEvent(Transaction& tx, const std::string& id, const std::string& data) {
  Event event;
  VS_TRY(base::json::Decode(data, event, false));
  HydrateEvent(event);
  auto written = tx.Exec("UPDATE events SET data=? WHERE id=?", base::json::Encode(event), id);
  if (!written) return std::unexpected(written.error());
  return {};
}

// An incident's exposed services are merged again from its events; its ports and risk stay.
base::Status RewriteIncident(Transaction& tx, const std::string& id, const std::string& data) {
  Incident incident;
  VS_TRY(base::json::Decode(data, incident, false));
  incident.exposedServices.clear();
  auto events = tx.QueryAll("SELECT data FROM events WHERE incident=? ORDER BY at", id);
  if (!events) return std::unexpected(events.error());
  for (const Row& e : *events) {
    Event event;
    VS_TRY(base::json::Decode(e.Text(0), event, false));
    HydrateEvent(event);
    AddIncidentExposure(incident, event);
  }
  HydrateIncident(incident);
  auto written = tx.Exec("UPDATE incidents SET data=? WHERE id=?", base::json::Encode(incident), id);
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace

StoreHooks AddScanHooks(StoreHooks hooks) {
  hooks.hydrateEvent = HydrateEvent;
  hooks.addIncidentExposure = AddIncidentExposure;
  hooks.hydrateIncident = HydrateIncident;
  hooks.migrateRiskGuidance = MigrateRiskGuidance;
  hooks.pruneScans = PruneScans;
  return hooks;
}

base::Status MigrateRiskGuidance(Store& store) {
  constexpr char kKey[] = "risk-guidance-version";
  int64_t version = 0;
  if (store.Get(kKey, version) && version > 1) return {};
  int64_t discovery = 0;
  VS_TRY(store.Transact([&](Transaction& tx) -> base::Status {
    auto row = tx.QueryRow("SELECT count(*) FROM events WHERE json_extract(data,'$.origin')='discovery'");
    if (!row) return std::unexpected(row.error());
    discovery = row->Int(0);
    return {};
  }));
  if (discovery > 0) {
    VS_TRY(store.Backup("before-risk-guidance-" + base::NewID() + ".db", "risk guidance backup"));
  }
  VS_TRY(RewritePages(
      store, "SELECT id,data FROM events WHERE id>? AND json_extract(data,'$.origin')='discovery' ORDER BY id LIMIT 256",
      kEventPage, RewriteEvent));
  VS_TRY(RewritePages(
      store,
      "SELECT id,data FROM incidents WHERE id>? AND json_extract(data,'$.origin')='discovery' ORDER BY id LIMIT 128",
      kIncidentPage, RewriteIncident));
  return store.Set(kKey, int64_t{2});
}

void PruneScans(Store& store, int64_t retentionDays) {
  const int64_t days = retentionDays > 0 ? retentionDays : 30;
  const int64_t cutoff = base::Now().Add(-std::chrono::hours(24 * days)).UnixMilli();
  // Each step stands alone: a failing one leaves the others to run.
  auto run = [&store](auto&&... statement) {
    (void)store.Transact([&](Transaction& tx) -> base::Status {
      auto done = tx.Exec(statement...);
      if (!done) return std::unexpected(done.error());
      return {};
    });
  };
  run("DELETE FROM scan_jobs WHERE state!='running' AND at<?", cutoff);
  run("DELETE FROM scan_jobs WHERE state!='running' AND id NOT IN(SELECT id FROM scan_jobs ORDER BY at DESC LIMIT ?)",
      kKeptJobs);
  for (int round = 0; round < kHostRounds; ++round) {
    int64_t bytes = 0;
    const auto measured = store.Transact([&](Transaction& tx) -> base::Status {
      auto row = tx.QueryRow("SELECT COALESCE(sum(length(CAST(data AS BLOB))),0) FROM scan_hosts");
      if (!row) return std::unexpected(row.error());
      bytes = row->Int(0);
      return {};
    });
    if (!measured || bytes <= kHostBytes) break;
    run("DELETE FROM scan_jobs WHERE id=(SELECT id FROM scan_jobs WHERE state!='running' ORDER BY at LIMIT 1)");
  }
}

}  // namespace core
