#include <chrono>

#include "core/alerts/policy.h"
#include "core/config/helpers.h"
#include "core/config/redact.h"
#include "core/notify/notify.h"
#include "core/store/store.h"

namespace core {
namespace {

using namespace std::chrono_literals;

constexpr auto kRepeatWindow = 15min;
constexpr const char* kTestPayload = "Vellastone test notification. Your notification channel is connected.";

// The settings value under "sent-<channel>-<incident>"; its member names are capitalised.
struct sentMark {
  base::Time At;
  std::string Severity;

  template <class V>
  void Fields(V& v) {
    v("At", At);
    v("Severity", Severity);
  }
};

const Notification* FindChannel(const Config& config, std::string_view id) {
  for (const auto& ch : config.notifications) {
    if (ch.id == id) return &ch;
  }
  return nullptr;
}

base::json::Value ErrorBody(std::string_view message) {
  base::json::Value v = base::json::Value::object();
  v["error"] = message;
  return v;
}

}  // namespace

void QueueNotifications(Store& store, const Config& config, const Incident& incident) {
  auto stored = store.IncidentHeader(incident.id);
  if (!stored) return;
  const base::Time now = Now();
  if (!MeetsAlertThreshold(stored->severity, config.alertThreshold) || stored->status == "resolved" ||
      !stored->mutedUntil.Before(now)) {
    return;
  }
  const std::string text = IncidentNotificationText(*stored);
  for (const auto& ch : config.notifications) {
    if (!ch.enabled) continue;
    const std::string key = "sent-" + ch.id + "-" + stored->id;
    sentMark mark;
    if (store.Get(key, mark) && now.Before(mark.At.Add(kRepeatWindow)) &&
        SeverityRank(mark.Severity) >= SeverityRank(stored->severity)) {
      continue;
    }
    const Delivery d{.severity = stored->severity,
                     .id = ID(),
                     .at = now,
                     .incidentId = stored->id,
                     .channel = ch.id,
                     .state = "pending",
                     .payload = Redact(text),
                     .next = now};
    if (!store.QueueIncidentDelivery(d)) continue;
    (void)store.Set(key, sentMark{.At = now, .Severity = stored->severity});
  }
}

void ModuleNotice(Store& store, const Config& config, std::string_view moduleId, std::string_view message) {
  const base::Time now = Now();
  const std::string payload =
      Redact("Vellastone module update\n" + std::string(message) + "\nOpen Decoys to review the change.");
  for (const auto& ch : config.notifications) {
    if (!ch.enabled) continue;
    const std::string key = "module-notice-" + ch.id + "-" + std::string(moduleId);
    base::Time last;
    if (store.Get(key, last) && now.Before(last.Add(kRepeatWindow))) continue;
    const Delivery d{.id = ID(),
                     .at = now,
                     .incidentId = "module-" + std::string(moduleId),
                     .channel = ch.id,
                     .state = "pending",
                     .payload = payload,
                     .next = now};
    if (!store.QueueDelivery(d)) continue;
    (void)store.Set(key, now);
  }
}

base::Result<Delivery> DesktopTest(Store& store, std::string_view channelId, const Broadcast& broadcast) {
  const base::Time now = Now();
  Event sample;
  sample.id = ID();
  sample.at = now;
  sample.sessionId = "desktop-test-" + ID();
  sample.sourceIp = "127.0.0.1";
  sample.moduleId = "ssh";
  sample.kind = "authentication";
  sample.summary = "Sample: a device tried to sign in to the SSH decoy";
  sample.evidence = "Desktop notification test. No network connection or sign-in took place.";
  sample.severity = "medium";
  sample.synthetic = true;
  auto recorded = store.Record(std::move(sample));
  if (!recorded) return std::unexpected(recorded.error());
  const Incident& incident = recorded->incident;
  const Delivery d{.test = true,
                   .severity = incident.severity,
                   .id = ID(),
                   .at = now,
                   .incidentId = incident.id,
                   .channel = std::string(channelId),
                   .state = "pending",
                   .payload = Redact(incident.summary),
                   .next = now};
  VS_TRY(store.QueueDelivery(d));
  if (broadcast) broadcast("incident");
  return d;
}

RouteReply NotificationTest(Store& store, const Config& config, std::string_view channelId, const Broadcast& broadcast) {
  const Notification* ch = FindChannel(config, channelId);
  if (ch == nullptr) return {404, ErrorBody("channel not found")};
  if (!ch->enabled) return {409, ErrorBody("enable this channel before sending a test")};
  if (ch->kind == "desktop") {
    auto d = DesktopTest(store, ch->id, broadcast);
    if (!d) return {500, ErrorBody(d.error().Message())};
    base::json::Value body = base::json::Value::object();
    body["incidentId"] = d->incidentId;
    return {202, body};
  }
  const base::Time now = Now();
  const Delivery d{.id = ID(), .at = now, .incidentId = "test", .channel = ch->id, .state = "pending",
                   .payload = kTestPayload, .next = now};
  if (auto queued = store.QueueDelivery(d); !queued) return {500, ErrorBody(queued.error().Message())};
  base::json::Value body = base::json::Value::object();
  body["ok"] = true;
  return {202, body};
}

}  // namespace core
