// Notification deliveries, the desktop notifier and channel tests.
#include "core/notify/notify.h"
#include "core/service/api.h"
#include "core/service/api_records.h"
#include "core/service/service.h"

namespace core {

Awaitable DeliveriesRoute(Service& s, Request&, Response& w) {
  std::vector<Delivery> list = s.GetStore().Deliveries(false);
  for (Delivery& d : list) d.payload.clear();
  WriteJson(w, 200, base::json::ToValue(list));
  co_return;
}

Awaitable DesktopStatusRoute(Service& s, Request&, Response& w) {
  WriteJson(w, 200, base::json::ToValue(s.Desktop().Status()));
  co_return;
}

Awaitable DesktopAuthorizeRoute(Service& s, Request&, Response& w) {
  s.Desktop().Authorize();
  WriteJson(w, 202, base::json::ToValue(OK{}));
  co_return;
}

Awaitable NotificationTestRoute(Service& s, Request& q, Response& w) {
  const RouteReply reply = NotificationTest(s.GetStore(), *s.Config(), q.PathValue("id"),
                                            [&s](std::string topic) { s.Broadcast(topic); });
  WriteJson(w, reply.status, reply.body);
  co_return;
}

}  // namespace core
