// The exposure views: the home network's open services per TCP port, rated when read.
#include <chrono>

#include "core/inventory/inventory.h"
#include "core/scan/guidance.h"
#include "risk/risk.h"

namespace core {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kDetailPage = 50;
constexpr size_t kIdentities = 8;

// The visible services `s` of devices `d`: open, of the network (?1, empty for all), and not on a
// MAC-less record that an identified device of its network was seen at as late or later.
constexpr char kVisible[] =
    " FROM inventory_services s JOIN inventory_devices d ON d.id=s.device WHERE json_extract(s.data,'$.state')='open' "
    "AND (?1='' OR d.network=?1) AND (d.mac!='' OR NOT EXISTS(SELECT 1 FROM inventory_devices o WHERE "
    "o.network=d.network AND o.ip=d.ip AND o.mac!='' AND "
    "json_extract(o.data,'$.lastSeen')>=json_extract(d.data,'$.lastSeen')))";

base::Time ParsedTime(const std::string& text) {
  auto t = base::Time::Parse(text);
  return t ? *t : base::Time();
}

}  // namespace

base::Result<int64_t> ExposureCount(Store& store, std::string_view network) {
  int64_t count = 0;
  VS_TRY(store.WithConnection([&](Conn& c) -> base::Status {
    auto row = c.QueryRow(std::string("SELECT count(*)") + kVisible, network);
    if (!row) return std::unexpected(row.error());
    count = row->Int(0);
    return {};
  }));
  return count;
}

base::Result<ExposureSummary> ReadExposureSummary(Store& store, std::string_view network) {
  ExposureSummary out;
  out.networkId = std::string(network);
  const std::string cutoff = base::Now().Add(-24h * 7).Format();
  VS_TRY(store.ReadTransact([&](Conn& c) -> base::Status {
    auto totals = c.QueryRow(std::string("SELECT count(*),count(DISTINCT s.device)") + kVisible, network);
    if (!totals) return std::unexpected(totals.error());
    out.endpoints = totals->Int(0);
    out.devices = totals->Int(1);
    auto rows = c.QueryAll(
        std::string("SELECT s.port,COALESCE(json_extract(s.data,'$.service'),'') AS name,"
                    "COALESCE(json_extract(s.data,'$.confirmed'),0) AS confirmed,"
                    "COALESCE(json_extract(s.data,'$.banner'),'') AS banner,count(*) AS n,"
                    "sum(CASE WHEN COALESCE(json_extract(s.data,'$.localDecoy'),0) THEN 1 ELSE 0 END),"
                    "sum(CASE WHEN COALESCE(json_extract(s.data,'$.lastSeen'),'')<?2 THEN 1 ELSE 0 END),"
                    "max(json_extract(s.data,'$.lastSeen'))") +
            kVisible + " GROUP BY s.port,name,confirmed,banner ORDER BY s.port,confirmed DESC,n DESC,name",
        network, cutoff);
    if (!rows) return std::unexpected(rows.error());
    for (const Row& row : *rows) {
      const int64_t port = row.Int(0);
      const std::string name = row.Text(1);
      const bool confirmed = row.Int(2) != 0;
      const int64_t n = row.Int(4), decoys = row.Int(5), older = row.Int(6);
      if (out.groups.empty() || out.groups.back().port != port) {
        ExposureGroup g;
        g.port = port;
        g.service = explore::ServiceName(static_cast<int>(port));
        out.groups.push_back(std::move(g));
      }
      ExposureGroup& g = out.groups.back();
      g.devices += n;
      if (n > decoys) {
        const risk::Assessment rating = risk::Assess(port, name, row.Text(3), confirmed, false);
        g.risk = risk::Stronger(g.risk, rating);
        g.riskCounts[rating.level] += n - decoys;
        out.riskCounts[rating.level] += n - decoys;
      }
      if (decoys > 0) {
        g.risk = risk::Stronger(g.risk, risk::Assess(port, name, row.Text(3), confirmed, true));
        g.riskCounts["info"] += decoys;
        out.riskCounts["info"] += decoys;
      }
      g.localDecoys += decoys;
      out.localDecoys += decoys;
      g.older += older;
      out.older += older;
      if (confirmed) {
        g.identified += n;
        out.identified += n;
      }
      if (const base::Time seen = ParsedTime(row.Text(7)); seen.After(g.lastSeen)) g.lastSeen = seen;
      bool counted = false;
      for (ExposureIdentity& id : g.identities) {
        if (id.name == name && id.confirmed == confirmed) {
          id.count += n;
          counted = true;
          break;
        }
      }
      if (!counted && !name.empty() && g.identities.size() < kIdentities) {
        if (g.identities.empty()) g.service = name;
        g.identities.push_back({name, n, confirmed});
      }
    }
    return {};
  }));
  return out;
}

base::Result<ExposureDetail> ReadExposureDetail(Store& store, std::string_view network, int64_t port, int64_t offset) {
  ExposureDetail out;
  out.port = port;
  out.offset = offset;
  out.limit = kDetailPage;
  VS_TRY(store.ReadTransact([&](Conn& c) -> base::Status {
    auto total = c.QueryRow(std::string("SELECT count(*)") + kVisible + " AND s.port=?2", network, port);
    if (!total) return std::unexpected(total.error());
    out.total = total->Int(0);
    auto rows = c.QueryAll(
        std::string("SELECT d.data,s.data,CASE WHEN json_extract(d.data,'$.labelSet') THEN "
                    "COALESCE(json_extract(d.data,'$.label'),'') ELSE COALESCE((SELECT json_extract(g.data,'$.label') "
                    "FROM devices g WHERE g.id=CASE WHEN d.mac!='' THEN d.mac ELSE d.ip END),'') END") +
            kVisible + " AND s.port=?2 ORDER BY json_extract(s.data,'$.lastSeen') DESC,d.id LIMIT ?3 OFFSET ?4",
        network, port, kDetailPage, offset);
    if (!rows) return std::unexpected(rows.error());
    for (const Row& row : *rows) {
      ExposureEndpoint e;
      VS_TRY(base::json::Decode(row.Text(0), e.device, false));
      VS_TRY(base::json::Decode(row.Text(1), e.service, false));
      e.device.label = row.Text(2);
      AddPortRisk(e.service.result);
      out.endpoints.push_back(std::move(e));
    }
    return {};
  }));
  return out;
}

}  // namespace core
