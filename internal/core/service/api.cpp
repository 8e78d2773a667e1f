// The route table of the service's API, in the order of registration, and the reply conventions
// every route shares.
#include "core/service/api.h"

#include <memory>

#include "core/service/service.h"

namespace core {
namespace {

namespace json = base::json;

using Route = Awaitable (*)(Service&, Request&, Response&);

httpserver::Handler Bind(Service& s, Route route) {
  return [&s, route](Request& q, Response& w) { return route(s, q, w); };
}

// Routes of packages that are not part of this service yet: a clear refusal in place of the
// server's 404.
httpserver::Handler Unavailable(std::string message) {
  return [message](Request&, Response& w) -> Awaitable {
    ApiError(w, 503, message);
    co_return;
  };
}

void Register(httpserver::Router& r, Service& s) {
  r.Handle("GET /api/v1/binding/status", Bind(s, BindingStatusRoute));
  r.Handle("POST /api/v1/binding/retry", Bind(s, BindingRetryRoute));
  for (const char* p :
       {"GET /api/v1/explore", "GET /api/v1/explore/inventory", "GET /api/v1/explore/inventory/{id}",
        "GET /api/v1/explore/inventory/{id}/alerts", "PATCH /api/v1/explore/inventory/{id}",
        "PUT /api/v1/explore/preferences", "POST /api/v1/explore/jobs", "GET /api/v1/explore/jobs/{id}",
        "POST /api/v1/explore/jobs/{id}/cancel", "DELETE /api/v1/explore/jobs/{id}", "GET /api/v1/explore/device",
        "GET /api/v1/risk-policy", "GET /api/v1/explore/services"}) {
    r.Handle(p, Unavailable("Network discovery and scanning are not available in this version of the service"));
  }
  r.Handle("POST /api/v1/incidents/batch", Bind(s, IncidentBatchRoute));
  for (const char* p :
       {"POST /api/v1/onboarding/complete", "GET /api/v1/onboarding", "POST /api/v1/onboarding/discovery"}) {
    r.Handle(p, Unavailable("Guided setup is not available in this version of the service"));
  }
  for (const char* p : {"GET /api/v1/sharing", "POST /api/v1/sharing/preview"}) {
    r.Handle(p, Unavailable("Data sharing is not available in this version of the service"));
  }
  for (const char* p :
       {"GET /api/v1/external-scans", "PUT /api/v1/external-scans", "POST /api/v1/external-scans/run"}) {
    r.Handle(p, Unavailable("Internet exposure scans are not available in this version of the service"));
  }
  r.Handle("GET /api/v1/status", Bind(s, StatusRoute));
  r.Handle("POST /api/v1/account/setup", Bind(s, AccountSetupRoute));
  r.Handle("POST /api/v1/account/configure", Bind(s, AccountConfigureRoute));
  r.Handle("POST /api/v1/runtime/stop", Bind(s, RuntimeStopRoute));
  r.Handle("POST /api/v1/account/login", Bind(s, AccountLoginRoute));
  r.Handle("GET /api/v1/config", Bind(s, ConfigGetRoute));
  r.Handle("PUT /api/v1/config", Bind(s, ConfigPutRoute));
  r.Handle("GET /api/v1/config/yaml", Bind(s, ConfigYamlGetRoute));
  r.Handle("PUT /api/v1/config/yaml", Bind(s, ConfigYamlPutRoute));
  r.Handle("GET /api/v1/incidents", Bind(s, IncidentsRoute));
  r.Handle("GET /api/v1/incidents/{id}", Bind(s, IncidentGetRoute));
  r.Handle("PATCH /api/v1/incidents/{id}", Bind(s, IncidentPatchRoute));
  r.Handle("GET /api/v1/devices", Bind(s, DevicesRoute));
  r.Handle("PATCH /api/v1/devices/{id}", Bind(s, DevicePatchRoute));
  r.Handle("POST /api/v1/test-incident", Bind(s, TestIncidentRoute));
  for (const char* p : {"GET /api/v1/updates", "POST /api/v1/updates/check", "POST /api/v1/updates/install/{id}"}) {
    r.Handle(p, Unavailable("Decoy module updates are not available in this version of the service"));
  }
  r.Handle("GET /api/v1/deliveries", Bind(s, DeliveriesRoute));
  r.Handle("GET /api/v1/notifications/desktop", Bind(s, DesktopStatusRoute));
  r.Handle("POST /api/v1/notifications/desktop/authorize", Bind(s, DesktopAuthorizeRoute));
  r.Handle("POST /api/v1/notifications/test/{id}", Bind(s, NotificationTestRoute));
  r.Handle("GET /api/v1/export", Bind(s, ExportRoute));
  r.Handle("GET /api/v1/events", Bind(s, EventsRoute));
}

}  // namespace

void WriteJson(Response& res, int status, const json::Value& value) {
  res.SetStatus(status);
  res.SetHeader("Content-Type", "application/json");
  res.SetHeader("Cache-Control", "no-store");
  res.Write(json::Write(value) + "\n");
}

void ApiError(Response& res, int status, const std::string& message) {
  json::Value v = json::Value::object();
  v["error"] = message;
  WriteJson(res, status, v);
}

httpserver::Handler Service::Handler() {
  auto router = std::make_shared<httpserver::Router>();
  Register(*router, *this);
  return [router](Request& q, Response& w) { return (*router)(q, w); };
}

}  // namespace core
