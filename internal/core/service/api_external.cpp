// The external-scan routes: the overview, the preferences and a scan on request.
#include "core/config/helpers.h"
#include "core/service/api.h"
#include "core/service/service.h"

namespace core {

Awaitable ExternalScansRoute(Service& s, Request&, Response& w) {
  const RouteReply r = s.ExternalScans().Overview();
  WriteJson(w, r.status, r.body);
  co_return;
}

Awaitable ExternalScansSaveRoute(Service& s, Request& q, Response& w) {
  ExternalScanPreferences prefs;
  if (!Decode(w, q, prefs)) co_return;
  const RouteReply r = s.ExternalScans().Save(std::move(prefs));
  WriteJson(w, r.status, r.body);
}

Awaitable ExternalScansRunRoute(Service& s, Request&, Response& w) {
  const RouteReply r = s.ExternalScans().RunNow(Now());
  WriteJson(w, r.status, r.body);
  co_return;
}

}  // namespace core
