// Scan jobs and hosts in the database, the save that turns a scan's findings into inventory
// changes and events in one transaction, and the onboarding record's part in it.
#include "core/inventory/inventory.h"
#include "core/network/network.h"
#include "core/scan/guidance.h"

namespace core {
namespace {

constexpr char kOnboardingKey[] = "onboarding";

base::Status SaveHost(Conn& tx, std::string_view jobId, ScanHost host) {
  host.mac = CanonicalMac(host.mac);
  host.macAssignment = MacAssignment(host.mac);
  if (host.macAssignment != "universal") host.vendor.clear();
  auto done = tx.Exec(
      "INSERT INTO scan_hosts(job,ip,mac,data) VALUES(?,?,?,?) ON CONFLICT(job,ip) DO UPDATE SET "
      "mac=excluded.mac,data=excluded.data",
      jobId, host.ip, host.mac, base::json::Encode(host));
  if (!done) return std::unexpected(done.error());
  return {};
}

// One event per session, destination and time; one with a MAC wins over one without.
std::vector<Event> Deduplicate(std::vector<Event> events) {
  std::vector<Event> out;
  std::map<std::string, size_t> seen;
  for (Event& e : events) {
    const std::string key = e.sessionId + "|" + e.destination + "|" + e.at.Format();
    auto [it, fresh] = seen.try_emplace(key, out.size());
    if (fresh) {
      out.push_back(std::move(e));
    } else if (out[it->second].sourceMac.empty() && !e.sourceMac.empty()) {
      out[it->second] = std::move(e);
    }
  }
  return out;
}

}  // namespace

base::Result<std::vector<Incident>> SaveScanAlerts(Store& store, const std::map<std::string, ScanHost>* hosts,
                                                   const ScanJob& job, bool retainSecrets) {
  return RecordFindings(store, retainSecrets, [&](Transaction& tx, std::vector<Event>& findings) -> base::Status {
    auto saved = tx.Exec(
        "INSERT INTO scan_jobs(id,at,state,data) VALUES(?,?,?,?) ON CONFLICT(id) DO UPDATE SET "
        "state=excluded.state,data=excluded.data",
        job.id, job.started.UnixMilli(), job.state, base::json::Encode(job));
    if (!saved) return std::unexpected(saved.error());
    if (hosts) {
      for (const auto& [ip, host] : *hosts) VS_TRY(SaveHost(tx, job.id, host));
    }
    const std::string network =
        job.networkId.empty() ? "legacy:" + job.interface + ":" + job.source : job.networkId;
    VS_TRY(TrackFirstScan(tx, job));
    const bool inspected = job.state == "completed" && job.request.mode == "ports";
    std::vector<Event> produced;
    std::vector<Event>* events = job.origin == "first-run" ? nullptr : &produced;
    if (hosts) {
      for (const auto& [ip, host] : *hosts) {
        VS_TRY(MergeInventoryHost(tx, network, job.started, "scan", inspected, host, job.id, events));
      }
    }
    std::vector<Event> retained;
    for (Event& e : produced) {
      if (e.exposure && e.sourceMac.empty()) {
        VS_TRY(HoldDiscovery(tx, e));
      } else {
        retained.push_back(std::move(e));
      }
    }
    VS_TRY(FinishPendingDiscoveries(tx, job.id, job.state != "running", retained));
    findings = Deduplicate(std::move(retained));
    return {};
  });
}

base::Result<std::vector<Incident>> RecordFindings(
    Store& store, bool retainSecrets, const std::function<base::Status(Transaction&, std::vector<Event>&)>& collect) {
  std::map<std::string, Incident> touched;
  VS_TRY(store.Transact([&](Transaction& tx) -> base::Status {
    std::vector<Event> findings;
    VS_TRY(collect(tx, findings));
    for (Event& e : findings) {
      Event prepared = store.PrepareSecrets(retainSecrets, std::move(e));
      auto recorded = store.RecordEvent(tx, prepared);
      if (!recorded) return std::unexpected(recorded.error());
      touched[recorded->incident.id] = recorded->incident;
    }
    return {};
  }));
  std::vector<Incident> out;
  for (auto& [id, incident] : touched) out.push_back(std::move(incident));
  return out;
}

base::Result<std::vector<ScanJob>> ScanJobs(Store& store) {
  std::vector<ScanJob> out;
  VS_TRY(store.WithConnection([&](Conn& c) -> base::Status {
    auto rows = c.QueryAll("SELECT data FROM scan_jobs ORDER BY at DESC LIMIT 20");
    if (!rows) return std::unexpected(rows.error());
    for (const Row& row : *rows) {
      ScanJob job;
      VS_TRY(base::json::Decode(row.Text(0), job, false));
      out.push_back(std::move(job));
    }
    return {};
  }));
  return out;
}

base::Result<ScanDetail> ReadScanDetail(Store& store, std::string_view id) {
  ScanDetail out;
  VS_TRY(store.ReadTransact([&](Conn& c) -> base::Status {
    auto job = c.QueryRow("SELECT data FROM scan_jobs WHERE id=?", id);
    if (!job) return std::unexpected(job.error());
    VS_TRY(base::json::Decode(job->Text(0), out.job, false));
    auto hosts = c.QueryAll("SELECT data FROM scan_hosts WHERE job=? ORDER BY ip LIMIT 1024", id);
    if (!hosts) return std::unexpected(hosts.error());
    for (const Row& row : *hosts) {
      ScanHost h;
      VS_TRY(base::json::Decode(row.Text(0), h, false));
      h.macAssignment = MacAssignment(h.mac);
      if (h.macAssignment != "universal") h.vendor.clear();
      for (explore::Result& r : h.ports) AddPortRisk(r);
      out.hosts.push_back(std::move(h));
    }
    return {};
  }));
  return out;
}

base::Result<bool> DeleteScanJob(Store& store, std::string_view id) {
  bool deleted = false;
  VS_TRY(store.Transact([&](Transaction& tx) -> base::Status {
    auto done = tx.Exec("DELETE FROM scan_jobs WHERE id=? AND state!='running'", id);
    if (!done) return std::unexpected(done.error());
    deleted = *done > 0;
    if (deleted) return {};
    // Nothing was deleted: the job is running, or there is none.
    auto running = tx.QueryRow("SELECT 1 FROM scan_jobs WHERE id=?", id);
    return running ? base::Status() : std::unexpected(running.error());
  }));
  return deleted;
}

ScannedDevice LookupScannedDevice(Store& store, std::string_view ip, std::string_view mac, std::string_view network,
                                  std::string_view currentNetwork) {
  ScannedDevice out;
  const std::string_view key = mac.empty() ? ip : mac;
  (void)store.WithConnection([&](Conn& c) -> base::Status {
    constexpr char kNewestJob[] =
        " AND (?2='' OR json_extract(j.data,'$.networkId')=?2) ORDER BY CASE WHEN "
        "json_extract(j.data,'$.request.mode')='ports' THEN 0 ELSE 1 END,j.at DESC LIMIT 1";
    auto job = mac.empty()
                   ? c.QueryRow(std::string("SELECT h.job FROM scan_hosts h JOIN scan_jobs j ON j.id=h.job WHERE h.ip=?1") +
                                    kNewestJob,
                                key, network)
                   : c.QueryRow(
                         std::string("SELECT h.job FROM scan_hosts h JOIN scan_jobs j ON j.id=h.job WHERE h.mac=?1") +
                             kNewestJob,
                         key, network);
    if (job) out.jobId = job->Text(0);
    base::Result<Row> device = std::unexpected(NoRowsError());
    if (!network.empty() && !mac.empty()) {
      device = c.QueryRow("SELECT id FROM inventory_devices WHERE network=? AND mac=? ORDER BY observed DESC LIMIT 1",
                          network, mac);
    } else if (!network.empty()) {
      device = c.QueryRow(
          "SELECT id FROM inventory_devices WHERE network=?1 AND (ip=?2 OR EXISTS(SELECT 1 FROM "
          "json_each(data,'$.addresses') a WHERE json_extract(a.value,'$.ip')=?2)) ORDER BY CASE WHEN ip=?2 THEN 0 "
          "ELSE 1 END,json_extract(data,'$.lastSeen') DESC,observed DESC LIMIT 1",
          network, ip);
    } else if (!mac.empty()) {
      device = c.QueryRow(
          "SELECT id FROM inventory_devices WHERE mac=? ORDER BY CASE WHEN network=? THEN 0 ELSE 1 END,observed DESC "
          "LIMIT 1",
          mac, currentNetwork);
    } else {
      device = c.QueryRow(
          "SELECT id FROM inventory_devices WHERE ip=?1 OR EXISTS(SELECT 1 FROM json_each(data,'$.addresses') a WHERE "
          "json_extract(a.value,'$.ip')=?1) ORDER BY CASE WHEN network=?2 THEN 0 ELSE 1 END,CASE WHEN ip=?1 THEN 0 "
          "ELSE 1 END,json_extract(data,'$.lastSeen') DESC,observed DESC LIMIT 1",
          ip, currentNetwork);
    }
    if (device) out.deviceId = device->Text(0);
    return {};
  });
  return out;
}

base::Result<Onboarding> ReadOnboarding(Store& store) {
  Onboarding record;
  if (auto read = store.Get(kOnboardingKey, record); !read && !IsNoRows(read.error())) {
    return std::unexpected(read.error());
  }
  return record;
}

bool AwaitingFirstScan(Store& store) {
  auto record = ReadOnboarding(store);
  if (!record) return true;
  return record->state == "pending" || record->state == "running" || record->state == "interrupted";
}

base::Status TrackFirstScan(Conn& tx, const ScanJob& job) {
  if (job.origin != "first-run") return {};
  Onboarding record;
  if (auto read = GetSetting(tx, kOnboardingKey, record); !read && !IsNoRows(read.error())) {
    return std::unexpected(read.error());
  }
  if (record.scanId != job.id && record.state != "pending" && record.state != "interrupted") {
    return base::Fail("the initial scan has already been completed or skipped");
  }
  record.scanId = job.id;
  record.state = job.state == "running" ? "running" : job.state == "completed" ? "completed" : "interrupted";
  return SetSetting(tx, kOnboardingKey, record);
}

}  // namespace core
