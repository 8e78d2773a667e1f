// The records of the device inventory, of scan jobs and of the discovery schedule's inputs, each
// the JSON of a row's `data` column (or of an API reply), members in their wire order.
//
// Inventory records carry no derived values when stored: counts, risk, alert counters and
// address reassignment are computed by every read. Their times are always written, an unset one
// as the zero time, in the fixed nine-digit form, so that stored texts compare in time order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "core/store/records.h"
#include "explore/plan.h"
#include "explore/prober.h"
#include "risk/records.h"

namespace core {

// One address a device has used.
struct InventoryAddress {
  std::string ip;
  base::Time firstSeen;
  base::Time lastSeen;      // last observation here that counted as contact
  base::Time lastResponse;  // last reachable observation here
  bool reassigned = false;  // derived on read

  template <class V>
  void Fields(V& v) {
    v("ip", ip);
    v("firstSeen", firstSeen);
    v("lastSeen", lastSeen);
    v("lastResponse", lastResponse);
    v("reassigned", reassigned, json::kOmitEmpty);
  }
};

// One TCP port found open on a device, with the prober's result at the top level.
struct InventoryService {
  explore::Result result;
  std::string lastDefiniteState;  // the last "open" or "closed"
  base::Time firstSeen;
  base::Time lastSeen;  // last result in state "open"
  base::Time lastChecked;
  base::Time bannerAt;
  std::string jobId;

  template <class V>
  void Fields(V& v) {
    result.Fields(v);
    v("lastDefiniteState", lastDefiniteState, json::kOmitEmpty);
    v("firstSeen", firstSeen);
    v("lastSeen", lastSeen);
    v("lastChecked", lastChecked);
    v("bannerAt", bannerAt);
    v("jobId", jobId, json::kOmitEmpty);
  }
};

// One entry of a device's change log.
struct InventoryChange {
  std::string id;
  std::string deviceId;
  std::string ip;
  base::Time at;
  std::string kind;  // "device", "address", "service-new", "service-open", "service-closed", "service-changed"
  std::string summary;
  int64_t port = 0;

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("deviceId", deviceId);
    v("ip", ip);
    v("at", at);
    v("kind", kind);
    v("summary", summary);
    v("port", port, json::kOmitEmpty);
  }
};

// The alert counters of a device, derived on read.
struct DeviceAlertSummary {
  int64_t decoy = 0;
  int64_t discovery = 0;
  int64_t unresolved = 0;
  std::string severity;  // "low", "medium" or "high" among the decoy incidents
  base::Time lastSeen;   // the latest update of a decoy incident

  template <class V>
  void Fields(V& v) {
    v("decoy", decoy);
    v("discovery", discovery);
    v("unresolved", unresolved);
    v("severity", severity, json::kOmitEmpty);
    v("lastSeen", lastSeen, json::kOmitEmpty);
  }
};

// One device of one network: per MAC address, or per IP address while no MAC is known.
struct InventoryDevice {
  std::string macAssignment;  // recomputed at every save and read
  std::optional<risk::Assessment> risk;
  std::optional<explore::OSFingerprint> os;
  std::optional<DeviceAlertSummary> alerts;
  std::string id;
  std::string networkId;
  std::string ip;
  std::string mac;  // empty for a provisional record
  std::string name;
  std::string vendor;
  std::string label;
  bool labelSet = false;
  bool addressReassigned = false;
  base::Time firstSeen;
  base::Time lastSeen;  // reachable observations only
  base::Time lastObserved;
  base::Time lastChecked;
  base::Time lastInspection;
  std::string checkState;  // "responded" or "no-response"
  std::string lastJob;
  std::vector<std::string> sources;
  std::vector<InventoryAddress> addresses;
  std::vector<InventoryService> services;  // listings only
  int64_t recentChanges = 0;
  int64_t serviceCount = 0;
  int64_t openPortCount = 0;
  bool limited = false;

  template <class V>
  void Fields(V& v) {
    using json::kOmitEmpty;
    v("macAssignment", macAssignment, kOmitEmpty);
    v("risk", risk, kOmitEmpty);
    v("os", os, kOmitEmpty);
    v("alerts", alerts, kOmitEmpty);
    v("id", id);
    v("networkId", networkId);
    v("ip", ip);
    v("mac", mac, kOmitEmpty);
    v("name", name, kOmitEmpty);
    v("vendor", vendor, kOmitEmpty);
    v("label", label, kOmitEmpty);
    v("labelSet", labelSet, kOmitEmpty);
    v("addressReassigned", addressReassigned, kOmitEmpty);
    v("firstSeen", firstSeen);
    v("lastSeen", lastSeen);
    v("lastObserved", lastObserved);
    v("lastChecked", lastChecked);
    v("lastInspection", lastInspection);
    v("checkState", checkState, kOmitEmpty);
    v("lastJob", lastJob, kOmitEmpty);
    v("sources", sources);
    v("addresses", addresses);
    v("services", services, kOmitEmpty);
    v("recentChanges", recentChanges);
    v("serviceCount", serviceCount);
    v("openPortCount", openPortCount);
    v("limited", limited, kOmitEmpty);
  }
};

// One device with all its services and its newest changes.
struct InventoryDetail {
  InventoryDevice device;
  std::vector<InventoryService> services;
  std::vector<InventoryChange> changes;

  template <class V>
  void Fields(V& v) {
    v("device", device);
    v("services", services);
    v("changes", changes);
  }
};

// One incident on a device's alert page.
struct DeviceAlert {
  std::vector<IncidentTarget> targets;
  std::optional<risk::Assessment> risk;
  risk::Recommendation recommendation;
  std::string id;
  std::string sourceIp;
  std::string moduleId;
  std::string summary;
  std::string severity;
  std::string status;
  std::string origin;
  base::Time lastSeen;
  int64_t count = 0;
  std::string match;  // "mac", "legacy-mac" or "address"

  template <class V>
  void Fields(V& v) {
    v("targets", targets, json::kOmitEmpty);
    v("risk", risk, json::kOmitEmpty);
    v("recommendation", recommendation);
    v("id", id);
    v("sourceIp", sourceIp);
    v("moduleId", moduleId);
    v("summary", summary);
    v("severity", severity);
    v("status", status);
    v("origin", origin);
    v("lastSeen", lastSeen, json::kTrimmedTime);
    v("count", count);
    v("match", match);
  }
};

struct DeviceAlertPage {
  std::vector<DeviceAlert> items;
  int64_t total = 0;
  int64_t offset = 0;
  bool hasMore = false;

  template <class V>
  void Fields(V& v) {
    v("items", items);
    v("total", total);
    v("offset", offset);
    v("hasMore", hasMore);
  }
};

// One service name seen on a port of the exposure view.
struct ExposureIdentity {
  std::string name;
  int64_t count = 0;
  bool confirmed = false;

  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("count", count);
    v("confirmed", confirmed);
  }
};

// The visible services of one TCP port.
struct ExposureGroup {
  std::optional<risk::Assessment> risk;
  std::map<std::string, int64_t> riskCounts;
  int64_t port = 0;
  std::string transport = "tcp";
  std::string service;
  int64_t devices = 0;
  int64_t identified = 0;
  int64_t localDecoys = 0;
  int64_t older = 0;
  base::Time lastSeen;
  std::vector<ExposureIdentity> identities;

  template <class V>
  void Fields(V& v) {
    v("risk", risk, json::kOmitEmpty);
    v("riskCounts", riskCounts);
    v("port", port);
    v("transport", transport);
    v("service", service);
    v("devices", devices);
    v("identified", identified);
    v("localDecoys", localDecoys);
    v("older", older);
    v("lastSeen", lastSeen);
    v("identities", identities);
  }
};

struct ExposureSummary {
  std::map<std::string, int64_t> riskCounts;
  std::string networkId;
  std::vector<ExposureGroup> groups;
  int64_t endpoints = 0;
  int64_t devices = 0;
  int64_t identified = 0;
  int64_t localDecoys = 0;
  int64_t older = 0;

  template <class V>
  void Fields(V& v) {
    v("riskCounts", riskCounts);
    v("networkId", networkId);
    v("groups", groups);
    v("endpoints", endpoints);
    v("devices", devices);
    v("identified", identified);
    v("localDecoys", localDecoys);
    v("older", older);
  }
};

struct ExposureEndpoint {
  InventoryDevice device;
  InventoryService service;

  template <class V>
  void Fields(V& v) {
    v("device", device);
    v("service", service);
  }
};

// One page of the devices behind one port.
struct ExposureDetail {
  int64_t port = 0;
  std::string transport = "tcp";
  int64_t total = 0;
  int64_t offset = 0;
  int64_t limit = 50;
  std::vector<ExposureEndpoint> endpoints;

  template <class V>
  void Fields(V& v) {
    v("port", port);
    v("transport", transport);
    v("total", total);
    v("offset", offset);
    v("limit", limit);
    v("endpoints", endpoints);
  }
};

// One scanned address of a scan job.
struct ScanHost {
  std::string macAssignment;  // filled when stored and read
  base::Time seenAt;          // last result that showed the host alive
  base::Time checkedAt;       // last result
  base::Time identityAt;      // last time a MAC was found for the address
  std::string ip;
  std::string mac;
  std::string name;
  std::string vendor;
  bool reachable = false;
  std::string method;
  std::string note;
  int64_t latencyMs = 0;
  int64_t checked = 0;
  int64_t closed = 0;
  int64_t noResponse = 0;
  int64_t errors = 0;
  int64_t excluded = 0;
  std::vector<explore::Result> ports;  // the open ports, ascending at the end of the job
  // Every result with a port since the last save; in memory only.
  std::vector<explore::Result> probes;

  template <class V>
  void Fields(V& v) {
    using json::kOmitEmpty;
    v("macAssignment", macAssignment, kOmitEmpty);
    v("seenAt", seenAt);
    v("checkedAt", checkedAt);
    v("identityAt", identityAt);
    v("ip", ip);
    v("mac", mac, kOmitEmpty);
    v("name", name, kOmitEmpty);
    v("vendor", vendor, kOmitEmpty);
    v("reachable", reachable);
    v("method", method, kOmitEmpty);
    v("note", note, kOmitEmpty);
    v("latencyMs", latencyMs);
    v("checked", checked);
    v("closed", closed);
    v("noResponse", noResponse);
    v("errors", errors);
    v("excluded", excluded);
    v("ports", ports);
  }
};

// One scan job, from its start to its final state.
struct ScanJob {
  std::string networkId;
  std::string origin;  // "manual", "automatic" or "first-run"
  std::string id;
  explore::Request request;
  std::string state;  // "running", "completed", "interrupted" or "cancelled"
  std::string phase;  // "Scanning", "Identifying devices", "Complete" or "Stopped"
  base::Time started;
  base::Time finished;  // left out until the job ends
  std::string source;
  std::string interface;
  int64_t total = 0;
  int64_t completed = 0;
  int64_t targets = 0;
  int64_t skippedHosts = 0;
  int64_t reachable = 0;
  int64_t openPorts = 0;
  int64_t excluded = 0;
  int64_t errors = 0;
  std::string message;

  template <class V>
  void Fields(V& v) {
    using json::kOmitEmpty;
    v("networkId", networkId, kOmitEmpty);
    v("origin", origin, kOmitEmpty);
    v("id", id);
    v("request", request);
    v("state", state);
    v("phase", phase);
    v("started", started);
    v("finished", finished, kOmitEmpty);
    v("source", source);
    v("interface", interface);
    v("total", total);
    v("completed", completed);
    v("targets", targets);
    v("skippedHosts", skippedHosts);
    v("reachable", reachable);
    v("openPorts", openPorts);
    v("excluded", excluded);
    v("errors", errors);
    v("message", message, kOmitEmpty);
  }
};

struct ScanDetail {
  ScanJob job;
  std::vector<ScanHost> hosts;

  template <class V>
  void Fields(V& v) {
    v("job", job);
    v("hosts", hosts);
  }
};

// The first-run record under the settings key "onboarding".
struct Onboarding {
  std::string state;  // "pending", "running", "completed", "interrupted" or "skipped"
  std::string scanId;
  bool viewed = false;
  base::Time created;

  template <class V>
  void Fields(V& v) {
    v("state", state);
    v("scanId", scanId, json::kOmitEmpty);
    v("viewed", viewed);
    v("created", created);
  }
};

}  // namespace core
