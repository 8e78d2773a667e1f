// The stored records: each is the JSON of a row's `data` column, members in their wire order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "risk/records.h"

namespace core {

namespace json = base::json;

// A captured secret named by its keyed fingerprint ("hmac256:" and 64 hexadecimal digits).
struct SecretReference {
  std::string kind;
  std::string id;

  template <class V>
  void Fields(V& v) {
    v("kind", kind);
    v("id", id);
  }
  bool operator==(const SecretReference&) const = default;
};

// A decoy and port that an incident touched.
struct IncidentTarget {
  std::string moduleId;
  int64_t port = 0;

  template <class V>
  void Fields(V& v) {
    v("moduleId", moduleId);
    v("port", port);
  }
  auto operator<=>(const IncidentTarget&) const = default;
};

// One recorded observation.
struct Event {
  std::optional<risk::ExposureObservation> exposure;
  risk::Recommendation recommendation;
  std::string origin;  // empty for decoy events, "discovery", "external" or "system"
  std::string networkId;
  std::string deviceName;
  std::string detection;
  int64_t policyVersion = 0;
  std::string id;
  int64_t schemaVersion = 0;
  base::Time at;
  std::string sessionId;
  std::string incidentId;
  std::string sourceIp;
  std::string sourceMac;
  std::string destination;
  std::string moduleId;
  std::string kind;
  std::string summary;
  std::string evidence;
  std::string severity;
  bool synthetic = false;
  std::string Raw;  // raw evidence, kept in the `raw` column and never in the JSON
  std::vector<SecretReference> secrets;
  bool secretsRetained = false;
  bool secretsPrepared = false;  // in memory only: secret handling already ran

  template <class V>
  void Fields(V& v) {
    v("exposure", exposure, json::kOmitEmpty);
    v("recommendation", recommendation);
    v("origin", origin, json::kOmitEmpty);
    v("networkId", networkId, json::kOmitEmpty);
    v("deviceName", deviceName, json::kOmitEmpty);
    v("detection", detection, json::kOmitEmpty);
    v("policyVersion", policyVersion, json::kOmitEmpty);
    v("id", id);
    v("schemaVersion", schemaVersion);
    v("at", at, json::kTrimmedTime);
    v("sessionId", sessionId);
    v("incidentId", incidentId);
    v("sourceIp", sourceIp);
    v("sourceMac", sourceMac, json::kOmitEmpty);
    v("destination", destination);
    v("moduleId", moduleId);
    v("kind", kind);
    v("summary", summary);
    v("evidence", evidence);
    v("severity", severity);
    v("synthetic", synthetic);
    v("secrets", secrets, json::kOmitEmpty);
    v("secretsRetained", secretsRetained, json::kOmitEmpty);
  }
};

// A group of events from one source.
struct Incident {
  std::vector<IncidentTarget> targets;
  std::string detection;
  std::optional<risk::Assessment> risk;
  std::vector<int64_t> exposedPorts;
  std::vector<risk::ExposedService> exposedServices;
  risk::Recommendation recommendation;
  std::string origin;
  std::string networkId;
  std::string id;
  std::string sourceIp;
  std::string sourceMac;
  std::string deviceName;
  std::string moduleId;
  std::string summary;
  std::string severity;
  std::string status;  // "new", "acknowledged" or "resolved"
  base::Time firstSeen;
  base::Time lastSeen;
  int64_t count = 0;
  std::string notes;
  base::Time mutedUntil;  // zero: not muted
  bool synthetic = false;

  template <class V>
  void Fields(V& v) {
    v("targets", targets, json::kOmitEmpty);
    v("detection", detection, json::kOmitEmpty);
    v("risk", risk, json::kOmitEmpty);
    v("exposedPorts", exposedPorts, json::kOmitEmpty);
    v("exposedServices", exposedServices, json::kOmitEmpty);
    v("recommendation", recommendation);
    v("origin", origin, json::kOmitEmpty);
    v("networkId", networkId, json::kOmitEmpty);
    v("id", id);
    v("sourceIp", sourceIp);
    v("sourceMac", sourceMac);
    v("deviceName", deviceName);
    v("moduleId", moduleId);
    v("summary", summary);
    v("severity", severity);
    v("status", status);
    v("firstSeen", firstSeen, json::kTrimmedTime);
    v("lastSeen", lastSeen, json::kTrimmedTime);
    v("count", count);
    v("notes", notes);
    v("mutedUntil", mutedUntil, json::kTrimmedTime);
    v("synthetic", synthetic);
  }
};

// A device seen by the decoys or by discovery.
struct Device {
  std::string macAssignment;  // "local" or "universal", recomputed on every read
  std::string id;             // the canonical MAC, else the IP address
  std::string ip;
  std::string mac;
  std::string name;
  std::string vendor;
  std::string label;
  std::string confidence;
  base::Time firstSeen;
  base::Time lastSeen;  // its text orders the device list, so it keeps the fixed-width form
  std::vector<std::string> addresses;

  template <class V>
  void Fields(V& v) {
    v("macAssignment", macAssignment, json::kOmitEmpty);
    v("id", id);
    v("ip", ip);
    v("mac", mac);
    v("name", name);
    v("vendor", vendor);
    v("label", label);
    v("confidence", confidence);
    v("firstSeen", firstSeen);
    v("lastSeen", lastSeen);
    v("addresses", addresses);
  }
};

// A module update log entry.
struct UpdateRecord {
  std::string id;
  base::Time at;
  std::string moduleId;
  std::string version;
  std::string status;
  std::string message;

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("at", at);
    v("moduleId", moduleId);
    v("version", version);
    v("status", status);
    v("message", message);
  }
};

// One queued notification to one channel.
struct Delivery {
  bool test = false;
  std::string severity;
  std::string id;
  base::Time at;
  std::string incidentId;
  std::string channel;
  std::string state;  // "pending" while it waits
  int64_t attempts = 0;
  std::string error;
  std::string payload;
  base::Time next;

  template <class V>
  void Fields(V& v) {
    v("test", test, json::kOmitEmpty);
    v("severity", severity, json::kOmitEmpty);
    v("id", id);
    v("at", at);
    v("incidentId", incidentId);
    v("channel", channel);
    v("state", state);
    v("attempts", attempts);
    v("error", error);
    v("payload", payload, json::kOmitEmpty);
    v("next", next);
  }
};

// The status counters.
struct Stats {
  int64_t incidents = 0;
  int64_t open = 0;
  int64_t events = 0;
  int64_t devices = 0;
  int64_t storageBytes = 0;

  template <class V>
  void Fields(V& v) {
    v("incidents", incidents);
    v("open", open);
    v("events", events);
    v("devices", devices);
    v("storageBytes", storageBytes);
  }
};

}  // namespace core
