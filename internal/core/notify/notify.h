// Notifications of incidents and module notices: queueing deliveries, their texts, the sender
// task that works through the queue, and the service's test and desktop routes.
//
// A delivery is one text for one channel (the `Delivery` row of the store). Queueing writes
// pending rows; the sender sends the due ones every 5 s, retries failures 2, 4, 8 and 16 minutes
// later and settles each row as "delivered", "failed" or "cancelled", broadcasting "delivery"
// for every row it handled.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "core/config/config.h"
#include "core/store/records.h"
#include "desktop/desktop.h"
#include "diagnostics/diagnostics.h"

namespace core {

class Store;

// Sends one change topic to the event stream's subscribers.
using Broadcast = std::function<void(std::string topic)>;

// --- queueing -------------------------------------------------------------------------------

// Queues one pending delivery per enabled channel (configuration order) for the stored incident
// (only incident.id is read) when it meets the configuration's alert threshold, is not resolved
// and not muted. A channel that got this incident less than 15 minutes ago at the same or a
// higher severity is skipped. Every failure skips silently; nothing is broadcast.
void QueueNotifications(Store& store, const Config& config, const Incident& incident);

// Queues a module notice ("module-" + moduleId) on every enabled channel that got none for this
// module in the last 15 minutes, whatever the message. Never fails.
void ModuleNotice(Store& store, const Config& config, std::string_view moduleId, std::string_view message);

// Records a synthetic sample incident and queues a desktop sample delivery for it on the
// channel; broadcasts "incident". The store's failures are returned unchanged.
base::Result<Delivery> DesktopTest(Store& store, std::string_view channelId, const Broadcast& broadcast);

// The reply of "POST /api/v1/notifications/test/{id}": 404 "channel not found", 409 "enable this
// channel before sending a test", a desktop channel's sample (202 {"incidentId": …}), or a
// queued channel test (202 {"ok": true}); 500 with the error when the store fails.
struct RouteReply {
  int status = 200;
  base::json::Value body;
};
RouteReply NotificationTest(Store& store, const Config& config, std::string_view channelId, const Broadcast& broadcast);

// --- texts ----------------------------------------------------------------------------------

// The redacted notification text of an incident.
std::string IncidentNotificationText(const Incident& incident);
// The first n exposed ports as "TCP %d" joined by ", ", then "+%d more" for the rest.
std::string DiscoveryPortList(size_t n, const Incident& incident);
// The desktop notification for a delivery: title, source and target line, summary, click target.
desktop::Message DesktopMessage(Store& store, const Config& config, const Delivery& delivery);

// --- the sender -----------------------------------------------------------------------------

class NotificationSender {
 public:
  // config gives a private copy of the configuration in force; desktop may be null (desktop
  // deliveries then fail and are retried).
  NotificationSender(Store& store, std::function<Config()> config, desktop::Notifier* desktop, Broadcast broadcast,
                     diagnostics::Logger log);

  // One pass: the due deliveries (at most 10, earliest first), one after the other. `now` is the
  // time the retries are counted from; stop interrupts a desktop send.
  void Tick(base::Time now, std::stop_token stop = {});
  // A pass every 5 s until stop is requested; the service runs it as its notification task.
  void Run(std::stop_token stop);

 private:
  void Handle(Delivery d, base::Time now, const std::stop_token& stop);

  Store& store_;
  std::function<Config()> config_;
  desktop::Notifier* desktop_;
  Broadcast broadcast_;
  diagnostics::Logger log_;
};

}  // namespace core
