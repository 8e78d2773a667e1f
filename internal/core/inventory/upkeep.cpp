// The inventory's one-time imports at start-up and its retention.
#include <algorithm>
#include <chrono>

#include "core/inventory/inventory.h"

namespace core {
namespace {

using namespace std::chrono_literals;

constexpr char kReplayed[] = "inventory-identity-v2";
constexpr char kImported[] = "inventory-v1";
constexpr char kSummarised[] = "inventory-os-v1";
constexpr int64_t kServiceBytes = 67'108'864;
constexpr int kServiceRounds = 32;

bool Flag(Store& store, std::string_view key) {
  bool done = false;
  return store.Get(key, done) && done;
}

}  // namespace

base::Status BackfillInventory(Store& store) {
  if (Flag(store, kReplayed)) return {};
  // The 20 newest jobs, replayed oldest first; each is named by its row's key.
  std::vector<std::string> ids;
  VS_TRY(store.WithConnection([&](Conn& c) -> base::Status {
    auto rows = c.QueryAll("SELECT id FROM scan_jobs ORDER BY at DESC LIMIT 20");
    if (!rows) return std::unexpected(rows.error());
    for (const Row& row : *rows) ids.push_back(row.Text(0));
    return {};
  }));
  std::vector<ScanDetail> details;
  for (const std::string& id : ids) {
    auto detail = ReadScanDetail(store, id);
    if (!detail) return std::unexpected(detail.error());
    detail->job.id = id;
    details.push_back(std::move(*detail));
  }
  std::stable_sort(details.begin(), details.end(),
                   [](const ScanDetail& a, const ScanDetail& b) { return a.job.started.Before(b.job.started); });
  for (const ScanDetail& detail : details) {
    const ScanJob& job = detail.job;
    const std::string network =
        job.networkId.empty() ? "legacy:" + job.interface + ":" + job.source : job.networkId;
    VS_TRY(store.Transact([&](Transaction& tx) -> base::Status {
      for (ScanHost host : detail.hosts) {
        if (host.identityAt.IsZero() && !job.finished.IsZero()) host.identityAt = job.finished;
        VS_TRY(MergeInventoryHost(tx, network, job.started, "scan", false, std::move(host), job.id, nullptr));
      }
      return {};
    }));
  }
  if (!Flag(store, kImported)) {
    for (const Device& row : store.Devices()) {
      ScanHost host{.ip = row.ip, .mac = row.mac, .name = row.name, .vendor = row.vendor};
      VS_TRY(ObserveInventory(store, "legacy:devices", row.lastSeen, "legacy", host));
    }
  }
  VS_TRY(store.Set(kImported, true));
  return store.Set(kReplayed, true);
}

base::Status BackfillInventoryOS(Store& store) {
  if (Flag(store, kSummarised)) return {};
  std::vector<std::string> ids;
  VS_TRY(store.WithConnection([&](Conn& c) -> base::Status {
    auto rows = c.QueryAll("SELECT id FROM inventory_devices WHERE mac!='' ORDER BY id LIMIT ?", kDeviceLimit);
    if (!rows) return std::unexpected(rows.error());
    for (const Row& row : *rows) ids.push_back(row.Text(0));
    return {};
  }));
  for (const std::string& id : ids) VS_TRY(BackfillDeviceOS(store, id));
  return store.Set(kSummarised, true);
}

base::Status BackfillDeviceOS(Store& store, std::string_view id) {
  return store.Transact([&](Transaction& tx) -> base::Status {
    auto row = tx.QueryRow("SELECT data FROM inventory_devices WHERE id=?", id);
    if (!row) return IsNoRows(row.error()) ? base::Status() : std::unexpected(row.error());
    InventoryDevice d;
    VS_TRY(base::json::Decode(row->Text(0), d, false));
    VS_TRY(RefreshInventoryOS(tx, d));
    return SaveInventoryDevice(tx, d);
  });
}

void PruneInventory(Store& store, int64_t retentionDays) {
  const int64_t days = retentionDays > 0 ? retentionDays : 30;
  const base::Time now = base::Now();
  const base::Time cutoff = now.Add(-24h * days);
  // Each step stands alone: a failing one leaves the others to run.
  (void)store.WithConnection([&](Conn& c) -> base::Status {
    (void)c.Exec("UPDATE inventory_services SET data=json_set(data,'$.banner','','$.note','') WHERE "
                 "json_extract(data,'$.bannerAt')<?",
                 cutoff.Format());
    (void)c.Exec("DELETE FROM inventory_changes WHERE at<? OR id NOT IN(SELECT id FROM inventory_changes ORDER BY at "
                 "DESC LIMIT 5000)",
                 cutoff.UnixMilli());
    (void)c.Exec("DELETE FROM inventory_devices WHERE observed<?", now.Add(-24h * 180).UnixMilli());
    for (int round = 0; round < kServiceRounds; ++round) {
      auto bytes = c.QueryRow("SELECT COALESCE(sum(length(CAST(data AS BLOB))),0) FROM inventory_services");
      if (!bytes || bytes->Int(0) <= kServiceBytes) break;
      (void)c.Exec("DELETE FROM inventory_services WHERE (device,port) IN(SELECT device,port FROM inventory_services "
                   "ORDER BY updated LIMIT 512)");
    }
    return {};
  });
}

StoreHooks AddInventoryHooks(StoreHooks hooks) {
  hooks.pruneInventory = PruneInventory;
  return hooks;
}

}  // namespace core
