// The read side of the inventory and its one user edit. Stored records carry no derived values;
// every read computes service counts, the strongest risk, recent changes, address reassignment
// and alert counters.
#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "base/strings.h"
#include "core/config/redact.h"
#include "core/inventory/inventory.h"
#include "core/network/network.h"
#include "core/scan/guidance.h"

namespace core {
namespace {

using namespace std::chrono_literals;

constexpr size_t kServiceSummaries = 8;
constexpr int64_t kDetailChanges = 50;
constexpr size_t kLabelBytes = 100;

// The device row with its effective label: the device's own when set, else its legacy row's.
constexpr char kDeviceWithLabel[] =
    "SELECT d.data,COALESCE(CASE WHEN json_extract(d.data,'$.labelSet') THEN COALESCE(json_extract(d.data,'$.label'),'') "
    "END,json_extract(g.data,'$.label'),'') FROM inventory_devices d LEFT JOIN devices g ON g.id=CASE WHEN d.mac!='' "
    "THEN d.mac ELSE d.ip END";

// A MAC-less record d counts only while no identified device of its network was seen at its
// address as late or later.
constexpr char kNotSuperseded[] =
    "(d.mac!='' OR NOT EXISTS(SELECT 1 FROM inventory_devices identified WHERE identified.network=d.network AND "
    "identified.ip=d.ip AND identified.mac!='' AND "
    "json_extract(identified.data,'$.lastSeen')>=json_extract(d.data,'$.lastSeen')))";

std::string LikePattern(std::string_view search) {
  std::string out = "%";
  for (char c : base::ToLower(search)) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out + "%";
}

base::Time ParsedTime(const std::string& text) {
  auto t = base::Time::Parse(text);
  return t ? *t : base::Time();
}

// The parts of a read that every device gets: its MAC class, a vendor only for a universal MAC,
// its effective label and no derived values yet.
void PrepareRead(InventoryDevice& d, std::string label) {
  d.macAssignment = MacAssignment(d.mac);
  if (d.macAssignment != "universal") d.vendor.clear();
  d.label = std::move(label);
  d.services.clear();
  d.serviceCount = d.openPortCount = 0;
  d.risk.reset();
}

// The time at which a device last answered at one of its addresses.
base::Time AnsweredAt(const InventoryDevice& d, const InventoryAddress& a) {
  if (!a.lastResponse.IsZero()) return a.lastResponse;
  return a.ip == d.ip ? d.lastSeen : base::Time();
}

}  // namespace

base::Result<std::vector<InventoryDevice>> InventoryDevices(Store& store, std::string_view network,
                                                            std::string_view search) {
  const std::string text = base::ToLower(search);
  const std::string pattern = LikePattern(search);
  std::vector<InventoryDevice> out;
  VS_TRY(store.WithConnection([&](Conn& c) -> base::Status {
    auto rows = c.QueryAll(
        std::string(kDeviceWithLabel) +
            " WHERE (?1='' OR d.network=?1) AND (?1='' OR " + kNotSuperseded + ") AND (?2='' OR "
            "lower(d.ip||' '||d.mac||' '||COALESCE(json_extract(d.data,'$.name'),'')||' '||CASE WHEN length(d.mac)=17 "
            "AND lower(substr(d.mac,2,1)) IN ('2','6','a','e') THEN 'private randomized randomised locally assigned "
            "MAC' WHEN d.mac!='' THEN COALESCE(json_extract(d.data,'$.vendor'),'') ELSE '' END||' '||COALESCE(CASE "
            "WHEN json_extract(d.data,'$.labelSet') THEN COALESCE(json_extract(d.data,'$.label'),'') END,"
            "json_extract(g.data,'$.label'),'')) LIKE ?3 ESCAPE '\\' OR EXISTS(SELECT 1 FROM "
            "json_each(d.data,'$.addresses') a WHERE lower(json_extract(a.value,'$.ip')) LIKE ?3 ESCAPE '\\') OR "
            "EXISTS(SELECT 1 FROM inventory_services s WHERE s.device=d.id AND lower(CAST(s.port AS TEXT)||' '||"
            "COALESCE(json_extract(s.data,'$.service'),'')||' '||COALESCE(json_extract(s.data,'$.banner'),'')) LIKE ?3 "
            "ESCAPE '\\')) ORDER BY d.observed DESC,d.id LIMIT ?4",
        network, text, pattern, kListedDevices);
    if (!rows) return std::unexpected(rows.error());
    std::unordered_map<std::string, size_t> index;
    for (const Row& row : *rows) {
      InventoryDevice d;
      VS_TRY(base::json::Decode(row.Text(0), d, false));
      PrepareRead(d, row.Text(1));
      index[d.id] = out.size();
      out.push_back(std::move(d));
    }
    auto services = c.QueryAll(
        "SELECT device,port,COALESCE(json_extract(data,'$.service'),''),json_extract(data,'$.state'),"
        "json_extract(data,'$.lastSeen'),json_extract(data,'$.lastChecked'),COALESCE(json_extract(data,"
        "'$.localDecoy'),0),COALESCE(json_extract(data,'$.confirmed'),0),COALESCE(json_extract(data,'$.banner'),'') "
        "FROM inventory_services WHERE ?1='' OR device IN (SELECT id FROM inventory_devices WHERE network=?1) "
        "ORDER BY CASE json_extract(data,'$.state') WHEN 'open' THEN 0 ELSE 1 END,port",
        network);
    if (!services) return std::unexpected(services.error());
    for (const Row& row : *services) {
      auto it = index.find(row.Text(0));
      if (it == index.end()) continue;
      InventoryDevice& d = out[it->second];
      ++d.serviceCount;
      InventoryService s;
      s.result.port = row.Int(1);
      s.result.service = row.Text(2);
      s.result.state = row.Text(3);
      s.result.localDecoy = row.Int(6) != 0;
      s.result.confirmed = row.Int(7) != 0;
      s.result.banner = row.Text(8);
      AddPortRisk(s.result);
      d.risk = risk::Stronger(d.risk, s.result.risk);
      s.result.banner.clear();
      if (s.result.state == "open") ++d.openPortCount;
      if (d.services.size() < kServiceSummaries) {
        s.lastSeen = ParsedTime(row.Text(4));
        s.lastChecked = ParsedTime(row.Text(5));
        d.services.push_back(std::move(s));
      }
    }
    auto recent = c.QueryAll("SELECT device,count(*) FROM inventory_changes WHERE at>? GROUP BY device",
                             base::Now().Add(-24h).UnixMilli());
    if (!recent) return std::unexpected(recent.error());
    for (const Row& row : *recent) {
      if (auto it = index.find(row.Text(0)); it != index.end()) out[it->second].recentChanges = row.Int(1);
    }
    VS_TRY(AnnotateAddressOwnership(c, out));
    return AnnotateDeviceAlerts(c, out);
  }));
  return out;
}

base::Result<InventoryDetail> ReadInventoryDetail(Store& store, std::string_view id) {
  InventoryDetail out;
  VS_TRY(store.WithConnection([&](Conn& c) -> base::Status {
    auto row = c.QueryRow(std::string(kDeviceWithLabel) + " WHERE d.id=?", id);
    if (!row) return std::unexpected(row.error());
    InventoryDevice& d = out.device;
    VS_TRY(base::json::Decode(row->Text(0), d, false));
    PrepareRead(d, row->Text(1));
    auto services = c.QueryAll("SELECT data FROM inventory_services WHERE device=? ORDER BY port", id);
    if (!services) return std::unexpected(services.error());
    for (const Row& s : *services) {
      InventoryService service;
      VS_TRY(base::json::Decode(s.Text(0), service, false));
      AddPortRisk(service.result);
      d.risk = risk::Stronger(d.risk, service.result.risk);
      if (service.result.state == "open") ++d.openPortCount;
      out.services.push_back(std::move(service));
    }
    auto changes =
        c.QueryAll("SELECT data FROM inventory_changes WHERE device=? ORDER BY at DESC,id DESC LIMIT ?", id, kDetailChanges);
    if (!changes) return std::unexpected(changes.error());
    for (const Row& ch : *changes) {
      InventoryChange change;
      VS_TRY(base::json::Decode(ch.Text(0), change, false));
      out.changes.push_back(std::move(change));
    }
    d.serviceCount = static_cast<int64_t>(out.services.size());
    d.recentChanges = 0;
    std::vector<InventoryDevice> one = {std::move(d)};
    VS_TRY(AnnotateAddressOwnership(c, one));
    VS_TRY(AnnotateDeviceAlerts(c, one));
    out.device = std::move(one.front());
    return {};
  }));
  return out;
}

base::Result<InventoryDevice> StoredInventoryDevice(Store& store, std::string_view id) {
  InventoryDevice d;
  VS_TRY(store.WithConnection([&](Conn& c) -> base::Status {
    auto row = c.QueryRow("SELECT data FROM inventory_devices WHERE id=?", id);
    if (!row) return std::unexpected(row.error());
    return base::json::Decode(row->Text(0), d, false);
  }));
  return d;
}

base::Status LabelInventoryDevice(Store& store, std::string_view id, std::string_view label) {
  const std::string_view trimmed = base::TrimSpace(label);
  // A label is shown in lists, terminals and logs: one line of text, no escape sequences.
  if (trimmed.size() > kLabelBytes || base::HasControl(trimmed)) {
    return base::Fail("use a device name of up to 100 characters");
  }
  const std::string masked = Redact(trimmed);
  return store.Transact([&](Transaction& tx) -> base::Status {
    auto mac = tx.QueryRow("SELECT mac FROM inventory_devices WHERE id=?", id);
    if (!mac) return std::unexpected(mac.error());
    auto set = tx.Exec(
        "UPDATE inventory_devices SET data=json_set(data,'$.label',?,'$.labelSet',json('true')) WHERE id=?", masked, id);
    if (!set) return std::unexpected(set.error());
    if (!mac->Text(0).empty()) {
      auto legacy = tx.Exec("UPDATE devices SET data=json_set(data,'$.label',?) WHERE id=?", masked, mac->Text(0));
      if (!legacy) return std::unexpected(legacy.error());
    }
    return {};
  });
}

base::Status AnnotateAddressOwnership(Conn& c, std::vector<InventoryDevice>& devices) {
  struct Owner {
    std::string mac;
    base::Time at;
  };
  std::unordered_map<std::string, Owner> owners;
  auto rows = c.QueryAll("SELECT data FROM inventory_devices WHERE mac!=''");
  if (!rows) return std::unexpected(rows.error());
  for (const Row& row : *rows) {
    InventoryDevice d;
    VS_TRY(base::json::Decode(row.Text(0), d, false));
    for (const InventoryAddress& a : d.addresses) {
      const base::Time at = AnsweredAt(d, a);
      if (at.IsZero()) continue;
      auto [it, fresh] = owners.try_emplace(d.networkId + "|" + a.ip, Owner{d.mac, at});
      if (!fresh && at.After(it->second.at)) it->second = Owner{d.mac, at};
    }
  }
  for (InventoryDevice& d : devices) {
    d.addressReassigned = false;
    for (InventoryAddress& a : d.addresses) {
      auto it = owners.find(d.networkId + "|" + a.ip);
      a.reassigned = !d.mac.empty() && it != owners.end() && !it->second.mac.empty() && it->second.mac != d.mac &&
                     it->second.at.After(AnsweredAt(d, a));
      if (a.ip == d.ip) d.addressReassigned = a.reassigned;
    }
    std::stable_sort(d.addresses.begin(), d.addresses.end(), [&](const InventoryAddress& x, const InventoryAddress& y) {
      const bool xc = x.ip == d.ip, yc = y.ip == d.ip;
      if (xc != yc) return xc;
      return x.lastSeen.After(y.lastSeen);
    });
  }
  return {};
}

Stats InventoryStats(Store& store, const Config& cfg) {
  Stats stats = store.Stats(cfg.alertThreshold);
  const std::string network = InventoryNetwork(cfg);
  (void)store.WithConnection([&](Conn& c) -> base::Status {
    auto row = c.QueryRow(std::string("SELECT count(*) FROM inventory_devices d WHERE d.network=? AND ") + kNotSuperseded,
                          network);
    if (!row) return std::unexpected(row.error());
    stats.devices = row->Int(0);
    return {};
  });
  return stats;
}

base::Result<std::vector<InventoryDevice>> DiscoveryDevices(Store& store, std::string_view network) {
  std::vector<InventoryDevice> out;
  VS_TRY(store.WithConnection([&](Conn& c) -> base::Status {
    auto rows = c.QueryAll(
        std::string("SELECT d.data FROM inventory_devices d WHERE d.network=? AND ") + kNotSuperseded +
            " ORDER BY d.observed DESC,d.id LIMIT ?",
        network, kListedDevices);
    if (!rows) return std::unexpected(rows.error());
    for (const Row& row : *rows) {
      InventoryDevice d;
      VS_TRY(base::json::Decode(row.Text(0), d, false));
      out.push_back(std::move(d));
    }
    return AnnotateAddressOwnership(c, out);
  }));
  return out;
}

}  // namespace core
