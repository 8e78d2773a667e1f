#include <algorithm>
#include <utility>

#include "base/random.h"
#include "base/strings.h"
#include "core/alerts/policy.h"
#include "core/alerts/secrets.h"
#include "core/config/redact.h"
#include "core/store/alerting.h"
#include "core/store/store.h"

namespace core {
namespace {

constexpr int64_t kGroupingWindowMs = 10 * 60 * 1000;
constexpr int64_t kGuessingWindowMs = 60 * 1000;
constexpr int64_t kGuessingAttempts = 10;
constexpr size_t kEvidenceLimit = 32768;

// Longer texts are cut and marked; invalid UTF-8 (also where the cut split a character) becomes
// U+FFFD.
std::string BoundText(std::string_view text) {
  if (text.size() <= kEvidenceLimit) return base::ToValidUTF8(text);
  return base::ToValidUTF8(text.substr(0, kEvidenceLimit)) + " [truncated]";
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out += to;
  }
  if (pos == 0) return;
  out.append(text, pos);
  text = std::move(out);
}

}  // namespace

std::string Store::SecretId(std::string_view value) const { return SecretFingerprint(secretKey_, value); }

Event Store::PrepareSecrets(bool retain, Event event) const {
  event.secrets.clear();
  event.evidence = BoundText(event.evidence);
  event.Raw = BoundText(event.Raw);
  const std::string summaryIn = event.summary;
  for (const std::string* text : {&std::as_const(event.evidence), &summaryIn, &std::as_const(event.Raw)}) {
    for (const capturedSecret& secret : CapturedSecrets(*text)) {
      SecretReference ref{secret.kind, SecretId(secret.value)};
      const bool known = std::any_of(event.secrets.begin(), event.secrets.end(),
                                     [&](const SecretReference& r) { return r.id == ref.id; });
      if (!known && event.secrets.size() < kMaxSecrets) event.secrets.push_back(std::move(ref));
      if (!secret.value.empty()) ReplaceAll(event.summary, secret.value, "[redacted]");
    }
  }
  event.summary = Redact(event.summary);
  event.secretsRetained = retain && !event.secrets.empty();
  if (!retain) {
    event.evidence = Redact(event.evidence);
    event.Raw = Redact(event.Raw);
  }
  event.secretsPrepared = true;
  return event;
}

base::Result<RecordResult> Store::Record(Event event, std::optional<std::string> threshold) {
  std::vector<Event> one;
  one.push_back(std::move(event));
  return std::move(RecordAll(std::move(one), std::move(threshold)).front());
}

std::vector<base::Result<RecordResult>> Store::RecordAll(std::vector<Event> events,
                                                         std::optional<std::string> threshold,
                                                         const std::function<base::Status(Transaction&)>& first,
                                                         std::optional<std::chrono::milliseconds> lock_wait) {
  std::lock_guard lock(mu_);
  std::shared_ptr<const core::Config> cfg;
  for (Event& event : events) {
    if (event.secretsPrepared) continue;
    if (!cfg) cfg = ConfigSnapshot();
    std::string policy;
    for (const Module& m : cfg->modules) {
      if (m.id == event.moduleId) {
        policy = m.secretCapture;
        break;
      }
    }
    const bool retain = policy == "redact" || policy == "retain" ? policy == "retain" : cfg->secretCapture == "retain";
    event = PrepareSecrets(retain, std::move(event));
  }
  std::vector<base::Result<RecordResult>> out;
  out.reserve(events.size());
  auto tx = db_->Begin(lock_wait);
  if (!tx) {
    for (size_t i = 0; i < events.size(); ++i) out.push_back(std::unexpected(tx.error()));
    return out;
  }
  const std::string limit = NormalizeThreshold(threshold.value_or("medium"));
  // A failure that made SQLite end the whole transaction takes every event with it; none may
  // then be written on its own.
  auto ended = [&](const base::Error& err) {
    if (tx->Active()) return false;
    for (auto& r : out) r = std::unexpected(err);
    while (out.size() < events.size()) out.push_back(std::unexpected(err));
    return true;
  };
  if (first && tx->Exec("SAVEPOINT first")) {
    if (auto noted = first(*tx); !noted) {
      if (ended(noted.error())) return out;
      (void)tx->Exec("ROLLBACK TO first");
    }
    (void)tx->Exec("RELEASE first");
  }
  for (Event& event : events) {
    // Each event under a savepoint of its own, so that one that fails takes none of the others
    // with it.
    auto recorded = [&]() -> base::Result<RecordedEvent> {
      auto saved = tx->Exec("SAVEPOINT event");
      if (!saved) return std::unexpected(saved.error());
      auto r = RecordEvent(*tx, event);
      if (!r && tx->Active()) (void)tx->Exec("ROLLBACK TO event");
      if (tx->Active()) (void)tx->Exec("RELEASE event");
      return r;
    }();
    if (!recorded) {
      if (ended(recorded.error())) return out;
      out.push_back(std::unexpected(recorded.error()));
      continue;
    }
    RecordResult result;
    result.notify = MeetsAlertThreshold(recorded->severity, limit) && recorded->incident.status != "resolved" &&
                    recorded->incident.mutedUntil.Before(base::Now());
    result.incident = std::move(recorded->incident);
    out.push_back(std::move(result));
  }
  if (auto committed = tx->Commit(); !committed) {
    for (auto& r : out) {
      if (r) r = std::unexpected(committed.error());
    }
  }
  return out;
}

base::Result<RecordedEvent> Store::RecordEvent(Transaction& tx, Event& event) {
  if (event.at.IsZero()) event.at = base::Now();
  if (event.id.empty()) event.id = base::NewID();

  // Only external events and discovery port-open findings are ever stored as "info".
  if (event.origin == "discovery" && event.kind == "port-open") {
    event.severity = "info";
    event.detection = "inventory.port-open";
  } else if (event.severity == "info" && event.origin != "external") {
    event.severity = "low";
  }
  event.schemaVersion = 1;
  const int64_t atMs = event.at.UnixMilli();

  core::Incident incident;
  bool isNew = false;
  auto found = tx.QueryRow(
      "SELECT data FROM incidents WHERE source=? AND mac=? AND synthetic=? AND updated>? "
      "AND coalesce(json_extract(data, '$.origin'), '')=? AND coalesce(json_extract(data, '$.networkId'), '')=? "
      "ORDER BY updated DESC LIMIT 1",
      event.sourceIp, event.sourceMac, event.synthetic, atMs - kGroupingWindowMs, event.origin, event.networkId);
  if (found) {
    // A row that decodes only in part keeps what it could read.
    (void)base::json::Decode(found->Text(0), incident, false);
  } else if (IsNoRows(found.error())) {
    isNew = true;
    incident.id = base::NewID();
    incident.status = "new";
    incident.sourceIp = event.sourceIp;
    incident.sourceMac = event.sourceMac;
    incident.origin = event.origin;
    incident.networkId = event.networkId;
    incident.moduleId = event.moduleId;
    incident.synthetic = event.synthetic;
    incident.severity = event.severity;
    incident.firstSeen = event.at;
    incident.deviceName = event.sourceIp;
  } else {
    return std::unexpected(found.error());
  }

  if (event.kind == "authentication" && SeverityRank(incident.severity) < SeverityRank("high")) {
    auto earlier = tx.QueryRow(
        "SELECT count(*) FROM (SELECT 1 FROM events WHERE incident=? AND at>? "
        "AND json_extract(data, '$.kind')='authentication' LIMIT 9)",
        incident.id, atMs - kGuessingWindowMs);
    if (!earlier) return std::unexpected(earlier.error());
    if (earlier->Int(0) >= kGuessingAttempts - 1) {
      event.severity = "high";
      event.detection = "risk.credential-guessing";
      event.policyVersion = 1;
      event.summary = "Made at least ten sign-in attempts in one minute; possible automated guessing";
    }
  }
  if (!event.deviceName.empty()) incident.deviceName = event.deviceName;

  const int oldRank = SeverityRank(incident.severity);
  const int newRank = SeverityRank(event.severity);
  ++incident.count;
  if (event.at.After(incident.lastSeen)) incident.lastSeen = event.at;
  if (event.at.Before(incident.firstSeen)) incident.firstSeen = event.at;
  if (isNew || newRank > oldRank || (newRank == oldRank && event.kind != "protocol-error")) {
    incident.summary = event.summary;
    incident.severity = event.severity;
    incident.moduleId = event.moduleId;
    incident.detection = event.detection;
  }
  if (newRank > oldRank && incident.status == "resolved") incident.status = "new";

  event.incidentId = incident.id;
  Hydrate(event);
  if (hooks_.addIncidentExposure) hooks_.addIncidentExposure(incident, event);
  AddIncidentTarget(incident, event);
  Hydrate(incident);

  const std::string data = base::json::Encode(event);
  VS_TRY(ReserveEvidence(tx, static_cast<int64_t>(data.size() + event.Raw.size())));
  auto inserted = tx.Exec("INSERT INTO events(id, incident, at, data, raw) VALUES(?, ?, ?, ?, ?)", event.id,
                          incident.id, atMs, data, event.Raw);
  if (!inserted) return std::unexpected(inserted.error().Wrap("store event"));
  for (const SecretReference& ref : event.secrets) {
    auto linked = tx.Exec("INSERT OR IGNORE INTO event_secrets(event, secret_id) VALUES(?, ?)", event.id, ref.id);
    if (!linked) return std::unexpected(linked.error());
  }
  auto written = tx.Exec(
      "INSERT INTO incidents(id, source, mac, updated, synthetic, data) VALUES(?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET updated=excluded.updated, data=excluded.data",
      incident.id, incident.sourceIp, incident.sourceMac, incident.lastSeen.UnixMilli(), incident.synthetic,
      base::json::Encode(incident));
  if (!written) return std::unexpected(written.error().Wrap("store incident"));
  if (hooks_.queueSharing) hooks_.queueSharing(tx, event);
  return RecordedEvent{event.severity, std::move(incident)};
}

void Store::Hydrate(core::Incident& incident) const {
  if (hooks_.hydrateIncident) hooks_.hydrateIncident(incident);
}

void Store::Hydrate(Event& event) const {
  if (hooks_.hydrateEvent) hooks_.hydrateEvent(event);
}

std::shared_ptr<const core::Config> Store::ConfigSnapshot() {
  constexpr char kKey[] = "config";
  auto normalised = [](core::Config cfg) {
    cfg.alertThreshold = NormalizeThreshold(cfg.alertThreshold);
    return std::make_shared<const core::Config>(std::move(cfg));
  };
  std::lock_guard lock(configMu_);
  base::Result<std::string> text = std::unexpected(NoRowsError());
  {
    auto c = db_->Acquire();
    if (!c) return normalised(DefaultConfig());
    text = GetSettingText(*c, kKey);
  }
  if (!text && !IsNoRows(text.error())) return normalised(DefaultConfig());
  if (text && configCache_ && *text == configText_) return configCache_;

  core::Config cfg;
  if (text && base::json::Decode(*text, cfg, false)) {
    configText_ = std::move(*text);
    configCache_ = normalised(std::move(cfg));
    return configCache_;
  }
  // Missing or undecodable: the defaults take its place, but an undecodable value is first kept
  // aside so that the user's channels and choices can still be recovered.
  const core::Config defaults = DefaultConfig();
  auto tx = db_->Begin();
  if (tx) {
    bool kept = true;
    if (text) {
      std::string quoted;
      base::json::AppendString(quoted, *text);
      kept = static_cast<bool>(SetSettingText(
          *tx, fmt::format("unreadable-config-{}-{}", base::Now().FormatLocalStamp(), base::NewID()), quoted));
    }
    if (kept && SetSetting(*tx, kKey, defaults)) (void)tx->Commit();
  }
  configCache_.reset();
  return normalised(defaults);
}

core::Config Store::Config() { return *ConfigSnapshot(); }

}  // namespace core
