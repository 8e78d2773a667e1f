// The service's local HTTP API, one file per group of routes, with the route table in api.cpp.
// Every route shares the reply conventions below: JSON with Cache-Control "no-store" and a final
// line feed; failures as an object whose `error` holds the message; strict request decoding.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json.h"
#include "httpserver/httpserver.h"

namespace core {

class Service;

using httpserver::Request;
using httpserver::Response;
using Awaitable = boost::asio::awaitable<void>;

using httpserver::WriteJson;
inline void ApiError(Response& res, int status, const std::string& message) {
  httpserver::WriteError(res, status, message);
}
// A store's error as the reply: a record that is not there answers 404 with the route's text for
// it, any other error the given status with the error's own text.
void StoreError(Response& res, const base::Error& error, int status, const std::string& missing);

// The first JSON value of the body into target, refusing members the record lacks; on failure
// the 400 reply is written and the route does nothing more.
template <class T>
bool Decode(Response& res, const Request& req, T& target) {
  if (req.body_too_large) {
    ApiError(res, 400, "invalid request: http: request body too large");
    return false;
  }
  if (auto ok = base::json::Decode(req.body, target); !ok) {
    ApiError(res, 400, "invalid request: " + ok.error().Message());
    return false;
  }
  return true;
}

// Listeners and the port helper (api_listeners.cpp).
Awaitable BindingStatusRoute(Service& s, Request& q, Response& w);
Awaitable BindingRetryRoute(Service& s, Request& q, Response& w);

// The service's state and its stop (api_status.cpp).
Awaitable StatusRoute(Service& s, Request& q, Response& w);
Awaitable RuntimeStopRoute(Service& s, Request& q, Response& w);

// The remote-management account (api_account.cpp).
Awaitable AccountSetupRoute(Service& s, Request& q, Response& w);
Awaitable AccountConfigureRoute(Service& s, Request& q, Response& w);
Awaitable AccountLoginRoute(Service& s, Request& q, Response& w);

// The configuration, as JSON and as YAML (api_config.cpp).
Awaitable ConfigGetRoute(Service& s, Request& q, Response& w);
Awaitable ConfigPutRoute(Service& s, Request& q, Response& w);
Awaitable ConfigYamlGetRoute(Service& s, Request& q, Response& w);
Awaitable ConfigYamlPutRoute(Service& s, Request& q, Response& w);

// Scans, the inventory, the discovery preferences, the exposure views and the risk catalog
// (api_explore.cpp).
Awaitable ExploreRoute(Service& s, Request& q, Response& w);
Awaitable InventoryRoute(Service& s, Request& q, Response& w);
Awaitable InventoryDeviceRoute(Service& s, Request& q, Response& w);
Awaitable InventoryAlertsRoute(Service& s, Request& q, Response& w);
Awaitable InventoryLabelRoute(Service& s, Request& q, Response& w);
Awaitable DiscoveryPreferencesRoute(Service& s, Request& q, Response& w);
Awaitable ScanStartRoute(Service& s, Request& q, Response& w);
Awaitable ScanGetRoute(Service& s, Request& q, Response& w);
Awaitable ScanCancelRoute(Service& s, Request& q, Response& w);
Awaitable ScanDeleteRoute(Service& s, Request& q, Response& w);
Awaitable DeviceLookupRoute(Service& s, Request& q, Response& w);
Awaitable RiskPolicyRoute(Service& s, Request& q, Response& w);
Awaitable ExposedServicesRoute(Service& s, Request& q, Response& w);

// Incidents, devices and the evidence export (api_incidents.cpp).
Awaitable IncidentBatchRoute(Service& s, Request& q, Response& w);
Awaitable IncidentsRoute(Service& s, Request& q, Response& w);
Awaitable IncidentGetRoute(Service& s, Request& q, Response& w);
Awaitable IncidentPatchRoute(Service& s, Request& q, Response& w);
Awaitable DevicesRoute(Service& s, Request& q, Response& w);
Awaitable DevicePatchRoute(Service& s, Request& q, Response& w);
Awaitable TestIncidentRoute(Service& s, Request& q, Response& w);
Awaitable ExportRoute(Service& s, Request& q, Response& w);

// Notification deliveries and channels (api_notifications.cpp).
Awaitable DeliveriesRoute(Service& s, Request& q, Response& w);
Awaitable DesktopStatusRoute(Service& s, Request& q, Response& w);
Awaitable DesktopAuthorizeRoute(Service& s, Request& q, Response& w);
Awaitable NotificationTestRoute(Service& s, Request& q, Response& w);

// The module updater (api_updates.cpp).
Awaitable UpdatesRoute(Service& s, Request& q, Response& w);
Awaitable UpdatesCheckRoute(Service& s, Request& q, Response& w);
Awaitable UpdatesInstallRoute(Service& s, Request& q, Response& w);

// Onboarding and data sharing (api_onboarding.cpp).
Awaitable OnboardingCompleteRoute(Service& s, Request& q, Response& w);
Awaitable OnboardingRoute(Service& s, Request& q, Response& w);
Awaitable OnboardingDiscoveryRoute(Service& s, Request& q, Response& w);
Awaitable SharingRoute(Service& s, Request& q, Response& w);
Awaitable SharingPreviewRoute(Service& s, Request& q, Response& w);

// External scans (api_external.cpp).
Awaitable ExternalScansRoute(Service& s, Request& q, Response& w);
Awaitable ExternalScansSaveRoute(Service& s, Request& q, Response& w);
Awaitable ExternalScansRunRoute(Service& s, Request& q, Response& w);

// The change-topic event stream (api_events.cpp).
Awaitable EventsRoute(Service& s, Request& q, Response& w);

}  // namespace core
