// The inventory's one write path: loading and saving device records, the change log, and the merge
// of an observed host.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/ip.h"
#include "base/strings.h"
#include "core/config/helpers.h"
#include "core/config/redact.h"
#include "core/inventory/inventory.h"
#include "core/network/network.h"

namespace core {
namespace {

using namespace std::chrono_literals;

constexpr size_t kNameBytes = 253;
constexpr size_t kVendorBytes = 180;
constexpr size_t kBannerBytes = 2048;
constexpr size_t kSources = 8;
constexpr size_t kAddresses = 32;
constexpr auto kFoldWindow = 5min;

base::Time Earlier(base::Time a, base::Time b) { return b.Before(a) ? b : a; }
base::Time Later(base::Time a, base::Time b) { return b.After(a) ? b : a; }

// Only observations that count as contact create devices, add addresses and log new ones.
bool CountsAsContact(const ScanHost& h, std::string_view source) {
  return h.reachable || source == "neighbor-cache" || source == "legacy";
}

// Folds the provisional MAC-less record of the host's address into the identified device when the
// same job found it within five minutes of learning the MAC.
base::Status FoldProvisional(Conn& tx, std::string_view network, base::Time at, const ScanHost& h,
                             std::string_view jobId, LoadedDevice& d, bool& refreshOS) {
  const base::Time identified = h.identityAt.IsZero() ? at : h.identityAt;
  VS_TRY(IdentifyPendingDiscoveries(tx, h.ip, jobId, identified, d.device));
  auto provisional = LoadInventoryDevice(tx, network, h.ip, "");
  if (!provisional) return std::unexpected(provisional.error());
  const InventoryDevice& p = provisional->device;
  if (!provisional->found || p.id == d.device.id || p.lastJob != jobId || p.firstSeen != at) return {};
  const auto apart = identified.Sub(p.lastSeen);
  if (apart > kFoldWindow || apart < -kFoldWindow) return {};
  refreshOS = true;
  if (!d.found) {
    // The MAC is new: the provisional record becomes the device, history and all.
    const std::string mac = d.device.mac;
    d.device = p;
    d.device.mac = mac;
    d.found = true;
    return {};
  }
  InventoryDevice& dev = d.device;
  VS_TRY(MergeProvisionalServices(tx, dev, p));
  auto count = tx.QueryRow("SELECT count(*) FROM inventory_services WHERE device=?", dev.id);
  if (!count) return std::unexpected(count.error());
  if (count->Int(0) > kServiceLimit) {
    dev.limited = true;
    auto trimmed = tx.Exec(
        "DELETE FROM inventory_services WHERE device=? AND port NOT IN(SELECT port FROM inventory_services "
        "WHERE device=? ORDER BY updated DESC LIMIT ?)",
        dev.id, dev.id, kServiceLimit);
    if (!trimmed) return std::unexpected(trimmed.error());
  }
  auto moved = tx.Exec(
      "UPDATE inventory_changes SET device=?,data=json_set(data,'$.deviceId',?) WHERE device=? AND "
      "json_extract(data,'$.kind')!='device'",
      dev.id, dev.id, p.id);
  if (!moved) return std::unexpected(moved.error());
  auto deleted = tx.Exec("DELETE FROM inventory_devices WHERE id=?", p.id);
  if (!deleted) return std::unexpected(deleted.error());
  dev.firstSeen = Earlier(dev.firstSeen, p.firstSeen);
  if (dev.name.empty()) dev.name = p.name;
  if (!dev.labelSet && p.labelSet) {
    dev.label = p.label;
    dev.labelSet = true;
  }
  return {};
}

// The address bookkeeping of an observation that counts as contact.
void NoteAddress(InventoryDevice& d, const ScanHost& h, base::Time observed, base::Time seen) {
  bool known = false;
  for (InventoryAddress& a : d.addresses) {
    if (a.ip != h.ip) continue;
    known = true;
    a.lastSeen = Later(a.lastSeen, observed);
    a.firstSeen = Earlier(a.firstSeen, observed);
    if (h.reachable) a.lastResponse = Later(a.lastResponse, seen);
  }
  if (known) return;
  d.addresses.push_back({.ip = h.ip, .firstSeen = observed, .lastSeen = observed,
                         .lastResponse = h.reachable ? seen : base::Time()});
  if (d.addresses.size() > kAddresses) d.addresses.erase(d.addresses.begin(), d.addresses.end() - kAddresses);
}

// Merges the host's port results into the device's services.
base::Status MergeServices(Conn& tx, base::Time at, const ScanHost& h, std::string_view jobId, InventoryDevice& d,
                           std::vector<Event>* events, bool& refreshOS) {
  const std::vector<explore::Result>& results = h.probes.empty() ? h.ports : h.probes;
  if (results.empty()) return {};
  auto counted = tx.QueryRow("SELECT count(*) FROM inventory_services WHERE device=?", d.id);
  if (!counted) return std::unexpected(counted.error());
  int64_t count = counted->Int(0);
  for (explore::Result r : results) {
    if (r.port < 1 || r.port > 65535) continue;
    if (r.state == "excluded" || r.state == "cancelled" || r.state == "error") continue;
    if (r.state.empty()) r.state = "open";
    if (r.at.IsZero()) r.at = at;
    if (r.banner.size() > kBannerBytes) {
      r.banner = std::string(base::FirstBytes(r.banner, kBannerBytes));
      r.truncated = true;
    }
    auto stored = StoredService(tx, d.id, r.port);
    if (!stored) return std::unexpected(stored.error());
    if (*stored && r.at.Before((*stored)->lastChecked)) continue;
    if (!*stored) {
      if (r.state != "open") continue;
      if (count >= kServiceLimit) {
        d.limited = true;
        continue;
      }
    }
    InventoryService s = stored->value_or(InventoryService{});
    const bool fresh = !*stored;
    if (fresh) {
      s.firstSeen = r.at;
      ++count;
    }
    const std::string before = s.result.state;
    const std::string oldBanner = s.result.banner;
    s.result.risk.reset();
    s.result.port = r.port;
    s.result.ip = h.ip;
    s.result.state = r.state;
    if (s.lastDefiniteState.empty() && (before == "open" || before == "closed")) s.lastDefiniteState = before;
    const std::string previousDefinite = s.lastDefiniteState;
    if (r.state == "open" || r.state == "closed") s.lastDefiniteState = r.state;
    s.lastChecked = r.at;
    s.jobId = std::string(jobId);
    s.result.method = r.method;
    s.result.latencyMs = r.latencyMs;
    s.result.note = r.note;
    if (r.state == "open") {
      if (!r.banner.empty() || r.localDecoy != s.result.localDecoy) refreshOS = true;
      s.result.localDecoy = r.localDecoy;
      s.lastSeen = r.at;
      if (!r.service.empty() && (r.confirmed || !s.result.confirmed)) {
        s.result.service = r.service;
        s.result.confirmed = s.result.confirmed || r.confirmed;
      }
      if (!r.banner.empty()) {
        s.result.banner = Redact(r.banner);
        s.bannerAt = r.at;
        s.result.truncated = r.truncated;
      }
    }
    auto written = tx.Exec(
        "INSERT INTO inventory_services(device,port,updated,data) VALUES(?,?,?,?) ON CONFLICT(device,port) DO "
        "UPDATE SET updated=excluded.updated,data=excluded.data",
        d.id, r.port, r.at.UnixMilli(), base::json::Encode(s));
    if (!written) return std::unexpected(written.error());

    std::string kind, summary;
    if (fresh) {
      kind = "service-new";
      summary = fmt::format("TCP {} discovered \u00b7 {}", r.port, s.result.service);
    } else if (r.state == "closed" && before != "closed") {
      kind = "service-closed";
      summary = fmt::format("TCP {} refused the connection", r.port);
    } else if (r.state == "open" && previousDefinite == "closed") {
      kind = "service-open";
      summary = fmt::format("TCP {} is responding again", r.port);
    } else if (r.state == "open" && !r.banner.empty() && !oldBanner.empty() && oldBanner != s.result.banner) {
      kind = "service-changed";
      summary = fmt::format("TCP {} service details changed", r.port);
    }
    if (kind.empty()) continue;
    VS_TRY(RecordInventoryChange(tx, r.at, kind, summary, r.port, d));
    if (events && (kind == "service-new" || kind == "service-open")) {
      events->push_back(OpenPortEvent(h.ip, kind, jobId, d, s));
    }
  }
  return {};
}

}  // namespace

base::Result<std::optional<InventoryService>> StoredService(Conn& c, std::string_view device, int64_t port) {
  auto row = c.QueryRow("SELECT data FROM inventory_services WHERE device=? AND port=?", device, port);
  if (!row) {
    if (IsNoRows(row.error())) return std::optional<InventoryService>();
    return std::unexpected(row.error());
  }
  InventoryService s;
  VS_TRY(base::json::Decode(row->Text(0), s, false));
  return std::optional<InventoryService>(std::move(s));
}

base::Result<LoadedDevice> LoadInventoryDevice(Conn& c, std::string_view network, std::string_view ip,
                                               std::string_view mac) {
  LoadedDevice out;
  InventoryDevice& d = out.device;
  d.id = InventoryID(network, ip, mac);
  d.networkId = std::string(network);
  d.ip = std::string(ip);
  d.mac = std::string(mac);
  // By its address, from the address index: the network's index, which also gives the order,
  // would walk every device of the network to find it, and every recorded event asks.
  auto row = mac.empty() ? c.QueryRow(
                               "SELECT data FROM inventory_devices INDEXED BY inventory_address WHERE network=? AND "
                               "ip=? AND mac='' ORDER BY observed DESC LIMIT 1",
                               network, ip)
                         : c.QueryRow(
                               "SELECT data FROM inventory_devices WHERE network=? AND mac=? ORDER BY observed DESC LIMIT 1",
                               network, mac);
  if (row) {
    VS_TRY(base::json::Decode(row->Text(0), d, false));
    out.found = true;
    return out;
  }
  if (!IsNoRows(row.error())) return std::unexpected(row.error());
  auto taken = c.QueryRow("SELECT 1 FROM inventory_devices WHERE id=?", d.id);
  if (taken) {
    d.id = ID();
  } else if (!IsNoRows(taken.error())) {
    return std::unexpected(taken.error());
  }
  return out;
}

base::Status SaveInventoryDevice(Conn& c, InventoryDevice& d) {
  d.macAssignment = MacAssignment(d.mac);
  if (d.macAssignment != "universal") d.vendor.clear();
  d.risk.reset();
  d.alerts.reset();
  d.services.clear();
  d.addressReassigned = false;
  for (InventoryAddress& a : d.addresses) a.reassigned = false;
  d.serviceCount = d.openPortCount = d.recentChanges = 0;
  auto done = c.Exec(
      "INSERT INTO inventory_devices(id,network,ip,mac,observed,data) VALUES(?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE "
      "SET ip=excluded.ip,mac=excluded.mac,observed=excluded.observed,data=excluded.data",
      d.id, d.networkId, d.ip, d.mac, d.lastObserved.UnixMilli(), base::json::Encode(d));
  if (!done) return std::unexpected(done.error());
  return {};
}

base::Status RecordInventoryChange(Conn& c, base::Time at, std::string_view kind, std::string_view summary,
                                   int64_t port, const InventoryDevice& device) {
  const InventoryChange change{.id = ID(), .deviceId = device.id, .ip = device.ip, .at = at, .kind = std::string(kind),
                               .summary = Redact(summary), .port = port};
  auto done = c.Exec("INSERT INTO inventory_changes(id,device,at,data) VALUES(?,?,?,?)", change.id, change.deviceId,
                     at.UnixMilli(), base::json::Encode(change));
  if (!done) return std::unexpected(done.error());
  return {};
}

base::Status MergeInventoryHost(Conn& tx, std::string_view network, base::Time at, std::string_view source,
                                bool inspected, ScanHost h, std::string_view jobId, std::vector<Event>* events) {
  const auto address = base::IPAddr::Parse(h.ip);
  if (!address) return {};
  h.ip = address->String();
  h.mac = CanonicalMac(h.mac);
  const bool contact = CountsAsContact(h, source);

  auto loaded = LoadInventoryDevice(tx, network, h.ip, h.mac);
  if (!loaded) return std::unexpected(loaded.error());
  bool refreshOS = false;
  if (!h.mac.empty() && !jobId.empty()) VS_TRY(FoldProvisional(tx, network, at, h, jobId, *loaded, refreshOS));
  InventoryDevice& d = loaded->device;

  if (!loaded->found) {
    if (!contact) return {};
    auto rows = tx.QueryRow("SELECT count(*) FROM inventory_devices");
    if (!rows) return std::unexpected(rows.error());
    if (rows->Int(0) >= kDeviceLimit) return {};
    d.firstSeen = d.lastObserved = at;
    VS_TRY(SaveInventoryDevice(tx, d));
    VS_TRY(RecordInventoryChange(tx, at, "device", "Device first observed", 0, d));
  }
  d.firstSeen = d.firstSeen.IsZero() ? at : Earlier(d.firstSeen, at);
  const std::string before = d.ip;

  base::Time observed = at;
  if (source == "scan") observed = Later(Later(at, h.checkedAt), h.identityAt);
  const bool familiar =
      std::any_of(d.addresses.begin(), d.addresses.end(), [&](const InventoryAddress& a) { return a.ip == h.ip; });
  if (!observed.Before(d.lastObserved)) {
    if (h.reachable || d.lastSeen.IsZero()) d.ip = h.ip;
    d.lastObserved = observed;
    if (!h.name.empty()) d.name = Redact(h.name);
    if (!h.vendor.empty()) d.vendor = Redact(h.vendor);
  }
  d.name = std::string(base::FirstBytes(d.name, kNameBytes));
  d.vendor = std::string(base::FirstBytes(d.vendor, kVendorBytes));
  if (!before.empty() && before != h.ip && !familiar && contact) {
    VS_TRY(RecordInventoryChange(tx, at, "address", "Additional address observed: " + h.ip, 0, d));
  }
  if (std::find(d.sources.begin(), d.sources.end(), source) == d.sources.end() && d.sources.size() < kSources) {
    d.sources.emplace_back(source);
  }
  const base::Time seen = h.seenAt.IsZero() ? at : h.seenAt;
  if (contact) NoteAddress(d, h, observed, seen);
  if (h.reachable) d.lastSeen = Later(d.lastSeen, seen);
  if (source == "scan") {
    const base::Time checked = h.checkedAt.IsZero() ? at : h.checkedAt;
    if (!checked.Before(d.lastChecked)) {
      d.lastChecked = checked;
      if (h.reachable) {
        d.checkState = "responded";
      } else if (h.noResponse > 0) {
        d.checkState = "no-response";
      }
      d.lastJob = std::string(jobId);
    }
    if (inspected) d.lastInspection = Later(d.lastInspection, at);
  }
  VS_TRY(MergeServices(tx, at, h, jobId, d, events, refreshOS));
  if (refreshOS) VS_TRY(RefreshInventoryOS(tx, d));
  return SaveInventoryDevice(tx, d);
}

base::Status ObserveInventory(Store& store, std::string_view network, base::Time at, std::string_view source,
                              const ScanHost& host) {
  return store.Transact(
      [&](Transaction& tx) { return MergeInventoryHost(tx, network, at, source, false, host, "", nullptr); });
}

base::Status RefreshInventoryOS(Conn& c, InventoryDevice& device) {
  device.os.reset();
  if (device.mac.empty()) return {};
  auto rows = c.QueryAll("SELECT data FROM inventory_services WHERE device=? ORDER BY port LIMIT ?", device.id,
                         kServiceLimit);
  if (!rows) return std::unexpected(rows.error());
  std::vector<explore::OSHint> hints;
  for (const Row& row : *rows) {
    InventoryService s;
    VS_TRY(base::json::Decode(row.Text(0), s, false));
    const auto found = explore::BannerOSHints(s.bannerAt.IsZero() ? s.lastSeen : s.bannerAt, s.result);
    hints.insert(hints.end(), found.begin(), found.end());
  }
  device.os = explore::SummarizeOSHints(std::move(hints));
  return {};
}

}  // namespace core
