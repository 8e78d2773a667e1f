// The incidents that concern a device: those that carry its MAC, and those without a MAC whose
// source address the device held, and no other device held, while the incident lasted.
#include "core/config/redact.h"
#include "core/inventory/inventory.h"

namespace core {
namespace {

// Parameters of every statement below: ?1 the device's MAC, ?2 its network id, ?3 the JSON of its
// addresses, ?4 its id, ?5 the JSON list of its addresses' IPs.
#define VS_NET "COALESCE(json_extract(i.data,'$.networkId'),'')"
#define VS_MS(t) "((julianday(" t ")-2440587.5)*86400000)"

// No other device (of the device's network, or of any network for an incident without network
// id) held the incident's source address during the incident, with a second's tolerance.
constexpr char kNoOtherHolder[] =
    "NOT EXISTS(SELECT 1 FROM inventory_devices other,json_each(other.data,'$.addresses') a WHERE other.id!=?4 AND "
    "(" VS_NET "='' OR other.network=?2) AND json_extract(a.value,'$.ip')=i.source AND "
    VS_MS("json_extract(a.value,'$.firstSeen')") "<=i.updated+1000 AND "
    VS_MS("json_extract(a.value,'$.lastSeen')") ">=" VS_MS("json_extract(i.data,'$.firstSeen')") "-1000)";

// An incident without MAC from one of the device's addresses whose whole life lies within the
// time the device held that address.
constexpr char kByAddress[] =
    "(i.mac='' AND i.source IN (SELECT value FROM json_each(?5)) AND (" VS_NET "=?2 OR " VS_NET "='') AND "
    "EXISTS(SELECT 1 FROM json_each(?3) a WHERE json_extract(a.value,'$.ip')=i.source AND "
    VS_MS("json_extract(a.value,'$.firstSeen')") "<=" VS_MS("json_extract(i.data,'$.firstSeen')") "+1000 AND "
    VS_MS("json_extract(a.value,'$.lastSeen')") ">=i.updated-1000) AND ";

// An incident with the device's MAC of its network, or without network id from one of its
// addresses while no device of another network has that MAC.
constexpr char kByMac[] =
    "(i.mac=?1 COLLATE NOCASE AND (" VS_NET "=?2 OR (" VS_NET "='' AND i.source IN (SELECT "
    "json_extract(value,'$.ip') FROM json_each(?3)) AND NOT EXISTS(SELECT 1 FROM inventory_devices other WHERE "
    "other.mac=?1 COLLATE NOCASE AND other.network!=?2))))";

// The candidates come through the incidents' source and MAC indexes, named so that a missing index
// fails the query instead of scanning the table.
constexpr char kAddressCandidates[] =
    "SELECT id FROM incidents INDEXED BY incident_source WHERE source IN (SELECT value FROM json_each(?5)) AND mac=''";
constexpr char kMacCandidates[] = "SELECT id FROM incidents INDEXED BY incident_mac WHERE mac=?1 COLLATE NOCASE UNION ";

#undef VS_NET
#undef VS_MS

// The condition over incidents `i` that selects the device's incidents.
std::string Predicate(const InventoryDevice& d) {
  const std::string address = std::string(kByAddress) + kNoOtherHolder + ")";
  if (d.mac.empty()) return std::string("i.synthetic=0 AND i.id IN (") + kAddressCandidates + ") AND " + address;
  return std::string("i.synthetic=0 AND i.id IN (") + kMacCandidates + kAddressCandidates + ") AND (" + kByMac +
         " OR " + address + ")";
}

struct Arguments {
  std::string mac, network, addresses, id, ips;
};

Arguments ArgumentsOf(const InventoryDevice& d) {
  std::vector<std::string> ips;
  for (const InventoryAddress& a : d.addresses) ips.push_back(a.ip);
  return {d.mac, d.networkId, base::json::Encode(d.addresses), d.id, base::json::Encode(ips)};
}

constexpr const char* kSeverities[] = {"", "low", "medium", "high"};

}  // namespace

base::Result<DeviceAlertSummary> ReadDeviceAlertSummary(Conn& c, const InventoryDevice& d) {
  DeviceAlertSummary out;
  if (d.addresses.empty()) return out;
  const Arguments a = ArgumentsOf(d);
  auto row = c.QueryRow(
      "SELECT COALESCE(sum(CASE WHEN COALESCE(json_extract(i.data,'$.origin'),'')!='discovery' THEN 1 ELSE 0 END),0),"
      "COALESCE(sum(CASE WHEN NOT (COALESCE(json_extract(i.data,'$.origin'),'')!='discovery') THEN 1 ELSE 0 END),0),"
      "COALESCE(sum(CASE WHEN COALESCE(json_extract(i.data,'$.origin'),'')!='discovery' AND "
      "json_extract(i.data,'$.status')!='resolved' THEN 1 ELSE 0 END),0),COALESCE(max(CASE WHEN "
      "COALESCE(json_extract(i.data,'$.origin'),'')!='discovery' THEN CASE json_extract(i.data,'$.severity') WHEN "
      "'high' THEN 3 WHEN 'medium' THEN 2 WHEN 'moderate' THEN 2 ELSE 1 END ELSE 0 END),0),COALESCE(max(CASE WHEN "
      "COALESCE(json_extract(i.data,'$.origin'),'')!='discovery' THEN updated ELSE 0 END),0) FROM incidents i WHERE " +
          Predicate(d),
      a.mac, a.network, a.addresses, a.id, a.ips);
  if (!row) return std::unexpected(row.error());
  out.decoy = row->Int(0);
  out.discovery = row->Int(1);
  out.unresolved = row->Int(2);
  const int64_t rank = row->Int(3);
  if (rank > 0 && rank < 4) out.severity = kSeverities[rank];
  if (row->Int(4) > 0) out.lastSeen = base::Time::FromUnixMilli(row->Int(4));
  return out;
}

base::Status AnnotateDeviceAlerts(Conn& c, std::vector<InventoryDevice>& devices) {
  for (InventoryDevice& d : devices) {
    auto summary = ReadDeviceAlertSummary(c, d);
    if (!summary) return std::unexpected(summary.error());
    d.alerts = *summary;
  }
  return {};
}

base::Result<DeviceAlertPage> DeviceAlerts(Store& store, uint64_t offset, const InventoryDevice& d) {
  if (offset > kAlertOffsetLimit) return base::Fail("invalid alert offset");
  DeviceAlertPage page;
  page.offset = static_cast<int64_t>(offset);
  if (d.addresses.empty()) return page;
  const Arguments a = ArgumentsOf(d);
  const std::string predicate = Predicate(d);
  std::vector<Incident> incidents;
  VS_TRY(store.WithConnection([&](Conn& c) -> base::Status {
    auto total = c.QueryRow("SELECT count(*) FROM incidents i WHERE " + predicate, a.mac, a.network, a.addresses, a.id,
                            a.ips);
    if (!total) return std::unexpected(total.error());
    page.total = total->Int(0);
    auto rows = c.QueryAll("SELECT i.data FROM incidents i WHERE " + predicate +
                               " ORDER BY i.updated DESC,i.id DESC LIMIT 20 OFFSET ?6",
                           a.mac, a.network, a.addresses, a.id, a.ips, static_cast<int64_t>(offset));
    if (!rows) return std::unexpected(rows.error());
    for (const Row& row : *rows) {
      Incident incident;
      VS_TRY(base::json::Decode(row.Text(0), incident, false));
      incidents.push_back(std::move(incident));
    }
    return {};
  }));
  for (Incident& incident : incidents) {
    DeviceAlert alert;
    alert.match = incident.sourceMac.empty() ? "address" : incident.networkId.empty() ? "legacy-mac" : "mac";
    alert.origin = incident.origin.empty() ? "decoy" : incident.origin;
    if (const auto& hydrate = store.Hooks().hydrateIncident) hydrate(incident);
    alert.summary = Redact(incident.summary);
    alert.targets = incident.targets;
    alert.risk = incident.risk;
    alert.recommendation = incident.recommendation;
    alert.id = incident.id;
    alert.sourceIp = incident.sourceIp;
    alert.moduleId = incident.moduleId;
    alert.severity = incident.severity;
    alert.status = incident.status;
    alert.lastSeen = incident.lastSeen;
    alert.count = incident.count;
    page.items.push_back(std::move(alert));
  }
  page.hasMore = static_cast<int64_t>(offset + page.items.size()) < page.total;
  return page;
}

}  // namespace core
