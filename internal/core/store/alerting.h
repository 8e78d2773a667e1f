// The alert policy's work on stored records: incident targets and the incident batch review.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/config/config.h"
#include "core/store/records.h"

namespace core {

class Store;

// The event rated by the engine SDK's detection rules for its decoy: detection, severity and
// policy version set. The remote-login decoys (RemoteLogin of core/config/catalog.h) count as
// remote access.
Event ClassifyEvent(Event event, const Module& decoy);

// The port of a "host:port" or "[host]:port" destination when it is 1 to 65535, else 0.
int64_t DestinationPort(std::string_view dest);

// Adds the event's (decoy, port) pair to the incident's targets: not for discovery, external or
// system events, nor for a destination without a port from 1 to 65535; no duplicates, at most
// 512, sorted by module id and then port.
void AddIncidentTarget(Incident& incident, const Event& event);

// A one-line label of what the incident touched, with module names from names where known.
std::string IncidentTargetLabel(const std::map<std::string, std::string>& names, const Incident& incident);

// Whether a queued delivery may still go out: channel tests and module notices always; otherwise
// only while its incident exists, and, unless the delivery is a desktop sample, is neither
// resolved nor muted and meets the threshold with the delivery's severity (else the incident's).
bool DeliveryAllowed(Store& store, const Delivery& delivery, const Config& cfg);

// The body of the batch review route.
struct incidentBatch {
  std::string action;  // "acknowledge", "resolve" or "delete"
  std::vector<std::string> ids;

  template <class V>
  void Fields(V& v) {
    v("action", action);
    v("ids", ids);
  }
  // The first validation failure.
  base::Status Validate() const;
};

inline constexpr size_t kMaxBatchIncidents = 100;
// The batch error for an id that names no stored incident; compared by its text.
inline constexpr std::string_view kAlertsUnavailable =
    "some selected alerts are no longer available; refresh the list and try again";

}  // namespace core
