// Guidance and exposure on events and incidents: the guidance table that chooses an item's
// recommendation from its origin, detection, severity, risk rating and sample flag; the exposure
// observation of a discovery or external event and its merge into the incident; the summaries
// and titles of discovery and internet-exposure incidents. Guidance is recomputed whenever an
// event is recorded and an incident is read, so texts follow the current table.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/store/records.h"
#include "explore/prober.h"
#include "risk/risk.h"

namespace core {

// The guidance table; the first rule that applies decides.
risk::Recommendation Recommendation(std::string_view severity, std::string_view detection, std::string_view origin,
                                    const std::optional<risk::Assessment>& rating, bool sample);

// Rates an open (or stateless) probe result; clears the rating of any other.
void AddPortRisk(explore::Result& result);
// The exposure a probe result gives an event: port, service, confirmed flag and its rating.
risk::ExposureObservation ExposureObservation(const explore::Result& result);
// The exposure of a discovery event rebuilt from its evidence text; none without a valid port.
std::optional<risk::ExposureObservation> LegacyExposure(const Event& event);

// Completes a discovery event's exposure and recomputes the event's recommendation.
void HydrateEvent(Event& event);
// Merges the event's exposure into the incident: strongest risk, exposed ports and services.
void AddIncidentExposure(Incident& incident, const Event& event);
// Recomputes the incident's recommendation and, for external and discovery incidents, its summary
// and title.
void HydrateIncident(Incident& incident);

}  // namespace core
