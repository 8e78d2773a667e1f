#include <chrono>

#include "base/sync.h"

#include "core/config/helpers.h"
#include "core/notify/channel.h"
#include "core/notify/notify.h"
#include "core/store/alerting.h"
#include "core/store/store.h"

namespace core {
namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 5s;
constexpr int64_t kMaxAttempts = 5;
constexpr const char* kGenericFailure = "Delivery failed; verify the channel settings and connectivity";

}  // namespace

NotificationSender::NotificationSender(Store& store, std::function<Config()> config, desktop::Notifier* desktop,
                                       Broadcast broadcast, diagnostics::Logger log)
    : store_(store), config_(std::move(config)), desktop_(desktop), broadcast_(std::move(broadcast)), log_(log) {}

void NotificationSender::Run(std::stop_token stop) {
  while (base::SleepFor(stop, kTick)) Tick(Now(), stop);
}

void NotificationSender::Tick(base::Time now, std::stop_token stop) {
  for (auto& d : store_.Deliveries(true)) {
    if (stop.stop_requested()) return;
    Handle(std::move(d), now, stop);
  }
}

void NotificationSender::Handle(Delivery d, base::Time now, const std::stop_token& stop) {
  const Config cfg = config_();
  const Notification* ch = nullptr;
  for (const auto& c : cfg.notifications) {
    if (c.id == d.channel) ch = &c;
  }
  ++d.attempts;
  if (ch == nullptr || !ch->enabled) {
    d.state = "cancelled";
    d.error = "Channel disabled";
  } else if (!DeliveryAllowed(store_, d, cfg)) {
    d.state = "cancelled";
    d.error = "Alert suppressed by current threshold or incident review settings";
  } else {
    if (!d.test) {
      // A discovery incident keeps finding ports after it was queued; the text lists them all.
      if (auto incident = store_.IncidentHeader(d.incidentId); incident && incident->origin == "discovery") {
        d.payload = IncidentNotificationText(*incident);
      }
    }
    auto sent = SendNotification(Outgoing{.text = d.payload,
                                          .channel = ch,
                                          .desktopMessage = [&] { return DesktopMessage(store_, cfg, d); },
                                          .desktop = desktop_,
                                          .stop = stop});
    if (sent) {
      d.state = "delivered";
      d.error.clear();
    } else {
      d.error = sent.error().shown ? sent.error().message : kGenericFailure;
      if (sent.error().permanent || d.attempts >= kMaxAttempts) {
        d.state = "failed";
      } else {
        d.state = "pending";
        d.next = now.Add(std::chrono::minutes(int64_t{1} << d.attempts));
      }
    }
  }
  store_.SaveDelivery(d);
  log_.Record("notification." + d.state, {.count = d.attempts});
  if (broadcast_) broadcast_("delivery");
}

}  // namespace core
