// The route table of the service's API, in the order of registration, and the reply conventions
// every route shares.
#include "core/service/api.h"

#include <memory>

#include "core/service/service.h"

namespace core {
namespace {

namespace json = base::json;

using Route = Awaitable (*)(Service&, Request&, Response&);

// The route table, in the order of registration.
struct Entry {
  const char* pattern;
  Route route;
};
constexpr Entry kRoutes[] = {
    {"GET /api/v1/binding/status", BindingStatusRoute},
    {"POST /api/v1/binding/retry", BindingRetryRoute},
    {"GET /api/v1/explore", ExploreRoute},
    {"GET /api/v1/explore/inventory", InventoryRoute},
    {"GET /api/v1/explore/inventory/{id}", InventoryDeviceRoute},
    {"GET /api/v1/explore/inventory/{id}/alerts", InventoryAlertsRoute},
    {"PATCH /api/v1/explore/inventory/{id}", InventoryLabelRoute},
    {"PUT /api/v1/explore/preferences", DiscoveryPreferencesRoute},
    {"POST /api/v1/explore/jobs", ScanStartRoute},
    {"GET /api/v1/explore/jobs/{id}", ScanGetRoute},
    {"POST /api/v1/explore/jobs/{id}/cancel", ScanCancelRoute},
    {"DELETE /api/v1/explore/jobs/{id}", ScanDeleteRoute},
    {"GET /api/v1/explore/device", DeviceLookupRoute},
    {"GET /api/v1/risk-policy", RiskPolicyRoute},
    {"GET /api/v1/explore/services", ExposedServicesRoute},
    {"POST /api/v1/incidents/batch", IncidentBatchRoute},
    {"POST /api/v1/onboarding/complete", OnboardingCompleteRoute},
    {"GET /api/v1/onboarding", OnboardingRoute},
    {"POST /api/v1/onboarding/discovery", OnboardingDiscoveryRoute},
    {"GET /api/v1/sharing", SharingRoute},
    {"POST /api/v1/sharing/preview", SharingPreviewRoute},
    {"GET /api/v1/external-scans", ExternalScansRoute},
    {"PUT /api/v1/external-scans", ExternalScansSaveRoute},
    {"POST /api/v1/external-scans/run", ExternalScansRunRoute},
    {"GET /api/v1/status", StatusRoute},
    {"POST /api/v1/account/setup", AccountSetupRoute},
    {"POST /api/v1/account/configure", AccountConfigureRoute},
    {"POST /api/v1/runtime/stop", RuntimeStopRoute},
    {"POST /api/v1/account/login", AccountLoginRoute},
    {"GET /api/v1/config", ConfigGetRoute},
    {"PUT /api/v1/config", ConfigPutRoute},
    {"GET /api/v1/config/yaml", ConfigYamlGetRoute},
    {"PUT /api/v1/config/yaml", ConfigYamlPutRoute},
    {"GET /api/v1/incidents", IncidentsRoute},
    {"GET /api/v1/incidents/{id}", IncidentGetRoute},
    {"PATCH /api/v1/incidents/{id}", IncidentPatchRoute},
    {"GET /api/v1/devices", DevicesRoute},
    {"PATCH /api/v1/devices/{id}", DevicePatchRoute},
    {"POST /api/v1/test-incident", TestIncidentRoute},
    {"GET /api/v1/updates", UpdatesRoute},
    {"POST /api/v1/updates/check", UpdatesCheckRoute},
    {"POST /api/v1/updates/install/{id}", UpdatesInstallRoute},
    {"GET /api/v1/deliveries", DeliveriesRoute},
    {"GET /api/v1/notifications/desktop", DesktopStatusRoute},
    {"POST /api/v1/notifications/desktop/authorize", DesktopAuthorizeRoute},
    {"POST /api/v1/notifications/test/{id}", NotificationTestRoute},
    {"GET /api/v1/export", ExportRoute},
    {"GET /api/v1/events", EventsRoute},
};

httpserver::Handler Bind(Service& s, const Entry& e) {
  return [&s, route = e.route](Request& q, Response& w) { return route(s, q, w); };
}

}  // namespace

void StoreError(Response& res, const base::Error& error, int status, const std::string& missing) {
  if (IsNoRows(error)) {
    ApiError(res, 404, missing);
  } else {
    ApiError(res, status, error.Message());
  }
}

httpserver::Handler Service::Handler() {
  auto router = std::make_shared<httpserver::Router>();
  for (const Entry& e : kRoutes) router->Handle(e.pattern, Bind(*this, e));
  return [router](Request& q, Response& w) { return (*router)(q, w); };
}

}  // namespace core
