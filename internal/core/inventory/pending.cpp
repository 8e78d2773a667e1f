// Port-open events and their parking: an event whose host has no known MAC waits in
// pending_discoveries until a later save of the same job learns it, or the job ends.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/strings.h"
#include "core/inventory/inventory.h"
#include "core/scan/guidance.h"

namespace core {
namespace {

using namespace std::chrono_literals;

constexpr char kFirstOpen[] = "first discovered open";
constexpr char kOpenAgain[] = "responding again after being closed";
constexpr auto kIdentityWindow = 5min;

void ReplaceFirst(std::string& text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

int64_t EventPort(const Event& e) { return e.exposure ? e.exposure->port : 0; }

base::Status DeleteParked(Conn& c, const Event& e) {
  auto done = c.Exec("DELETE FROM pending_discoveries WHERE job=? AND ip=? AND port=?", e.sessionId, e.sourceIp,
                     EventPort(e));
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace

Event OpenPortEvent(std::string_view ip, std::string_view change, std::string_view jobId, const InventoryDevice& device,
                    const InventoryService& service) {
  const explore::Result& r = service.result;
  const bool reopened = change == "service-open";
  const std::string observation = reopened ? kOpenAgain : kFirstOpen;
  Event e;
  e.origin = "discovery";
  e.detection = "inventory.port-open";
  e.policyVersion = 1;
  e.moduleId = "network-discovery";
  e.kind = "port-open";
  e.severity = "info";
  e.sessionId = std::string(jobId);
  e.sourceIp = std::string(ip);
  e.sourceMac = device.mac;
  e.networkId = device.networkId;
  e.deviceName = device.label.empty() ? device.name : device.label;
  if (base::TrimSpace(e.deviceName).empty()) e.deviceName = std::string(ip);
  e.destination = ip.find(':') == std::string_view::npos ? fmt::format("{}:{}", ip, r.port)
                                                          : fmt::format("[{}]:{}", ip, r.port);
  e.at = service.lastChecked;
  e.summary = fmt::format("TCP port {} {}", r.port, observation);
  if (r.localDecoy) e.summary += " (local decoy)";
  e.evidence = fmt::format("Device: {}\nTransport: TCP\nPort: {}\nObservation: {}\nScan: {}", ip, r.port, observation,
                           jobId);
  if (!r.service.empty()) {
    e.evidence += fmt::format("\n{}: {}", r.confirmed ? "Identified service" : "Port-based service hint", r.service);
  }
  if (r.localDecoy) e.evidence += "\nLocal Vellastone decoy: included by scan settings";
  if (!r.banner.empty()) {
    e.evidence += "\nBanner last observed: " + base::Time::FromUnix(service.bannerAt.Unix()).FormatTrimmed() + "\n" +
                  r.banner;
  }
  e.exposure = ExposureObservation(r);
  e.exposure->change = reopened ? "reopened" : "new";
  return e;
}

base::Status HoldDiscovery(Conn& c, const Event& event) {
  auto done = c.Exec(
      "INSERT INTO pending_discoveries(job,ip,port,data) VALUES(?,?,?,?) ON CONFLICT(job,ip,port) DO NOTHING",
      event.sessionId, event.sourceIp, EventPort(event), base::json::Encode(event));
  if (!done) return std::unexpected(done.error());
  return {};
}

base::Result<std::vector<Event>> PendingDiscoveries(Conn& c, std::string_view jobId, std::string_view ip) {
  auto rows = c.QueryAll("SELECT data FROM pending_discoveries WHERE job=? AND (?='' OR ip=?) ORDER BY ip,port", jobId,
                         ip, ip);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Event> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    Event e;
    VS_TRY(base::json::Decode(row.Text(0), e, false));
    out.push_back(std::move(e));
  }
  // Event times are stored without a fixed-width fraction, so their text does not sort in time
  // order: the times are compared here.
  std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
  return out;
}

base::Status IdentifyPendingDiscoveries(Conn& c, std::string_view ip, std::string_view jobId, base::Time seen,
                                        const InventoryDevice& device) {
  auto parked = PendingDiscoveries(c, jobId, ip);
  if (!parked) return std::unexpected(parked.error());
  for (Event& e : *parked) {
    const auto apart = e.at.Sub(seen);
    if (apart > kIdentityWindow || apart < -kIdentityWindow) continue;
    auto known = StoredService(c, device.id, EventPort(e));
    if (!known) return std::unexpected(known.error());
    std::string state;
    if (*known) state = (*known)->lastDefiniteState.empty() ? (*known)->result.state : (*known)->lastDefiniteState;
    const bool reopened = *known && state == "closed" && e.at.After((*known)->lastChecked);
    if (*known && !reopened) {
      // The port was already open on the device: nothing is new.
      VS_TRY(DeleteParked(c, e));
      continue;
    }
    e.sourceMac = device.mac;
    if (!device.label.empty()) {
      e.deviceName = device.label;
    } else if (!device.name.empty()) {
      e.deviceName = device.name;
    }
    if (reopened) {
      if (e.exposure) e.exposure->change = "reopened";
      ReplaceFirst(e.summary, kFirstOpen, kOpenAgain);
      ReplaceFirst(e.evidence, std::string("Observation: ") + kFirstOpen + "\n",
                   std::string("Observation: ") + kOpenAgain + "\n");
    }
    auto stored = c.Exec("UPDATE pending_discoveries SET data=? WHERE job=? AND ip=? AND port=?",
                         base::json::Encode(e), e.sessionId, e.sourceIp, EventPort(e));
    if (!stored) return std::unexpected(stored.error());
  }
  return {};
}

base::Status MergeProvisionalServices(Conn& c, const InventoryDevice& identified, const InventoryDevice& provisional) {
  auto rows = c.QueryAll("SELECT data FROM inventory_services WHERE device=?", provisional.id);
  if (!rows) return std::unexpected(rows.error());
  for (const Row& row : *rows) {
    InventoryService s;
    VS_TRY(base::json::Decode(row.Text(0), s, false));
    const int64_t port = s.result.port;
    auto existing = StoredService(c, identified.id, port);
    if (!existing) return std::unexpected(existing.error());
    InventoryService merged = s;
    if (*existing) {
      const InventoryService& e = **existing;
      auto dropped = c.Exec(
          "DELETE FROM inventory_changes WHERE device=? AND json_extract(data,'$.port')=? AND "
          "json_extract(data,'$.kind')='service-new'",
          provisional.id, port);
      if (!dropped) return std::unexpected(dropped.error());
      if (s.lastChecked.Before(e.lastChecked)) {
        merged = e;
      } else {
        if (s.result.banner.empty()) {
          merged.result.banner = e.result.banner;
          merged.bannerAt = e.bannerAt;
          merged.result.truncated = e.result.truncated;
        }
        if (!s.result.confirmed && e.result.confirmed) {
          merged.result.service = e.result.service;
          merged.result.confirmed = true;
        }
        if (s.lastSeen.Before(e.lastSeen)) merged.lastSeen = e.lastSeen;
        if (s.lastDefiniteState.empty()) {
          merged.lastDefiniteState = e.lastDefiniteState;
          if (merged.lastDefiniteState.empty() && (e.result.state == "open" || e.result.state == "closed")) {
            merged.lastDefiniteState = e.result.state;
          }
        }
      }
      merged.firstSeen = e.firstSeen.Before(s.firstSeen) ? e.firstSeen : s.firstSeen;
    }
    auto written = c.Exec(
        "INSERT INTO inventory_services(device,port,updated,data) VALUES(?,?,?,?) ON CONFLICT(device,port) DO "
        "UPDATE SET updated=excluded.updated,data=excluded.data",
        identified.id, port, merged.lastChecked.UnixMilli(), base::json::Encode(merged));
    if (!written) return std::unexpected(written.error());
  }
  return {};
}

base::Status FinishPendingDiscoveries(Conn& c, std::string_view jobId, bool all, std::vector<Event>& released) {
  auto parked = PendingDiscoveries(c, jobId, "");
  if (!parked) return std::unexpected(parked.error());
  for (Event& e : *parked) {
    if (e.sourceMac.empty() && !all) continue;
    VS_TRY(DeleteParked(c, e));
    released.push_back(std::move(e));
  }
  return {};
}

base::Result<std::vector<Incident>> RecoverPendingDiscoveries(Store& store, bool retainSecrets) {
  return RecordFindings(store, retainSecrets, [](Transaction& tx, std::vector<Event>& released) -> base::Status {
    auto jobs = tx.QueryAll(
        "SELECT DISTINCT p.job FROM pending_discoveries p JOIN scan_jobs j ON j.id=p.job WHERE j.state!='running'");
    if (!jobs) return std::unexpected(jobs.error());
    for (const Row& job : *jobs) VS_TRY(FinishPendingDiscoveries(tx, job.Text(0), true, released));
    return {};
  });
}

}  // namespace core
