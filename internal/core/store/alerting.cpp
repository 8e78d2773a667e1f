#include "core/store/alerting.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "core/alerts/policy.h"
#include "core/config/catalog.h"
#include "core/store/store.h"
#include "sdk/event.h"

namespace core {
namespace {

constexpr size_t kMaxTargets = 512;

bool OwnOrigin(std::string_view origin) { return origin == "discovery" || origin == "external" || origin == "system"; }

}  // namespace

int64_t DestinationPort(std::string_view dest) {
  std::string_view port;
  if (!dest.empty() && dest.front() == '[') {
    const size_t close = dest.find(']');
    if (close == std::string_view::npos || close + 1 >= dest.size() || dest[close + 1] != ':') return 0;
    port = dest.substr(close + 2);
  } else {
    const size_t colon = dest.rfind(':');
    if (colon == std::string_view::npos || dest.substr(0, colon).find(':') != std::string_view::npos) return 0;
    port = dest.substr(colon + 1);
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535) return 0;
  return n;
}

Event ClassifyEvent(Event event, const Module& decoy) {
  const sdk::Event rated = sdk::Classify(
      RemoteLogin(decoy), sdk::Event{event.detection, event.kind, event.summary, event.evidence, event.severity});
  event.detection = rated.detection;
  event.severity = rated.severity;
  event.policyVersion = 1;
  return event;
}

void AddIncidentTarget(Incident& incident, const Event& event) {
  if (OwnOrigin(event.origin)) return;
  const int64_t port = DestinationPort(event.destination);
  if (port == 0) return;
  const IncidentTarget target{event.moduleId, port};
  if (std::find(incident.targets.begin(), incident.targets.end(), target) != incident.targets.end()) return;
  if (incident.targets.size() >= kMaxTargets) return;
  incident.targets.push_back(target);
  std::sort(incident.targets.begin(), incident.targets.end());
}

std::string IncidentTargetLabel(const std::map<std::string, std::string>& names, const Incident& incident) {
  auto name = [&](const std::string& id) {
    auto it = names.find(id);
    return it != names.end() ? it->second : id;
  };
  if (incident.targets.empty()) return name(incident.moduleId);
  constexpr size_t kShown = 8;
  std::vector<std::string> items;
  for (size_t i = 0; i < incident.targets.size() && i < kShown; ++i) {
    items.push_back(fmt::format("{} · port {}", name(incident.targets[i].moduleId), incident.targets[i].port));
  }
  if (incident.targets.size() > kShown) items.push_back(fmt::format("+{} more targets", incident.targets.size() - kShown));
  return fmt::format("{}", fmt::join(items, "; "));
}

base::Status Store::MigrateIncidentTargets() {
  constexpr char kFlag[] = "incident-targets-v1";
  constexpr int64_t kPage = 100;
  {
    auto c = db_->Acquire();
    if (!c) return std::unexpected(c.error());
    auto flag = c->QueryRow("SELECT 1 FROM settings WHERE key=?", kFlag);
    if (flag) return {};
    if (!IsNoRows(flag.error())) return std::unexpected(flag.error());
  }
  std::string after;
  for (;;) {
    auto tx = db_->Begin();
    if (!tx) return std::unexpected(tx.error());
    auto rows = tx->QueryAll("SELECT id, data FROM incidents WHERE id>? ORDER BY id LIMIT 100", after);
    if (!rows) return std::unexpected(rows.error());
    for (const Row& row : *rows) {
      core::Incident incident;
      VS_TRY_WRAP(fmt::format("incident {}", row.Text(0)), base::json::Decode(row.Text(1), incident, false));
      if (OwnOrigin(incident.origin)) continue;
      auto pairs = tx->QueryAll(
          "SELECT DISTINCT coalesce(json_extract(data, '$.moduleId'), ''), coalesce(json_extract(data, '$.destination'), '') "
          "FROM events WHERE incident=?",
          row.Text(0));
      if (!pairs) return std::unexpected(pairs.error());
      for (const Row& pair : *pairs) {
        Event event;
        event.moduleId = pair.Text(0);
        event.destination = pair.Text(1);
        AddIncidentTarget(incident, event);
      }
      if (incident.targets.empty()) continue;
      auto written = tx->Exec("UPDATE incidents SET data=? WHERE id=?", base::json::Encode(incident), row.Text(0));
      if (!written) return std::unexpected(written.error());
    }
    VS_TRY(tx->Commit());
    if (static_cast<int64_t>(rows->size()) < kPage) break;
    after = rows->back().Text(0);
  }
  auto done = db_->Exec("INSERT INTO settings(key, value) VALUES(?, 'done') ON CONFLICT(key) DO NOTHING", kFlag);
  if (!done) return std::unexpected(done.error());
  return {};
}

base::Status incidentBatch::Validate() const {
  if (action != "acknowledge" && action != "resolve" && action != "delete") {
    return base::Fail("choose acknowledge, resolve or delete");
  }
  if (ids.empty() || ids.size() > kMaxBatchIncidents) return base::Failf("select between 1 and {} alerts", kMaxBatchIncidents);
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (id.empty() || id.size() > 128 || base::TrimSpace(id) != id || !seen.insert(id).second) {
      return base::Fail("alert IDs must be unique and valid");
    }
  }
  return {};
}

base::Status Store::BatchIncidents(std::string_view action, const std::vector<std::string>& ids) {
  VS_TRY((incidentBatch{std::string(action), ids}.Validate()));
  std::lock_guard lock(mu_);
  auto tx = db_->Begin();
  if (!tx) return std::unexpected(tx.error());
  for (const std::string& id : ids) {
    auto row = tx->QueryRow("SELECT data FROM incidents WHERE id=?", id);
    if (!row) {
      if (IsNoRows(row.error())) return base::Fail(std::string(kAlertsUnavailable));
      return std::unexpected(row.error());
    }
    if (action == "delete") {
      static constexpr const char* kDeletes[] = {
          "DELETE FROM sharing_outbox WHERE id IN (SELECT sharing_sources.id FROM sharing_sources "
          "JOIN events ON events.id=sharing_sources.event WHERE events.incident=?1)",
          "DELETE FROM deliveries WHERE incident=?1",
          "DELETE FROM events WHERE incident=?1",
          "DELETE FROM incidents WHERE id=?1",
          "DELETE FROM settings WHERE key LIKE 'sent-%' AND substr(key, -length(?1))=?1",
      };
      for (const char* sql : kDeletes) {
        auto done = tx->Exec(sql, id);
        if (!done) return std::unexpected(done.error());
      }
    } else {
      auto done = tx->Exec("UPDATE incidents SET data=json_set(data, '$.status', ?) WHERE id=?",
                           action == "resolve" ? "resolved" : "acknowledged", id);
      if (!done) return std::unexpected(done.error());
    }
  }
  return tx->Commit();
}

bool DeliveryAllowed(Store& store, const Delivery& delivery, const core::Config& cfg) {
  if (delivery.incidentId == "test") return true;
  if (delivery.severity.empty() && delivery.incidentId.starts_with("module-")) return true;
  auto incident = store.IncidentHeader(delivery.incidentId);
  if (!incident) return false;
  if (delivery.test) return true;
  if (incident->status == "resolved" || !incident->mutedUntil.Before(base::Now())) return false;
  return MeetsAlertThreshold(delivery.severity.empty() ? incident->severity : delivery.severity, cfg.alertThreshold);
}

}  // namespace core
