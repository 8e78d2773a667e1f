// The risk rating of one open service and the exposure and guidance records that events and
// incidents carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace risk {

// The rating of one open service; every member is always written.
struct Assessment {
  int64_t port = 0;
  int64_t version = 0;
  std::string id;
  std::string level;
  std::string title;
  std::string reason;
  std::string action;
  std::string basis;
  std::string service;

  template <class V>
  void Fields(V& v) {
    v("port", port);
    v("version", version);
    v("id", id);
    v("level", level);
    v("title", title);
    v("reason", reason);
    v("action", action);
    v("basis", basis);
    v("service", service);
  }
};

// Guidance for the user.
struct Recommendation {
  std::string level;
  std::string title;
  std::vector<std::string> steps;
  std::string context;

  template <class V>
  void Fields(V& v) {
    v("level", level);
    v("title", title);
    v("steps", steps);
    v("context", context);
  }
};

// The open-service finding that a discovery or external event carries.
struct ExposureObservation {
  int64_t port = 0;
  std::string service;
  bool confirmed = false;
  std::optional<Assessment> risk;  // written as null when absent
  std::string change;              // "new" or "reopened"

  template <class V>
  void Fields(V& v) {
    v("port", port);
    v("service", service);
    v("confirmed", confirmed);
    v("risk", risk);
    v("change", change, base::json::kOmitEmpty);
  }
};

// One exposed port of an incident.
struct ExposedService {
  int64_t port = 0;
  std::string service;
  bool confirmed = false;
  std::optional<Assessment> risk;
  bool isNew = false;
  bool reopened = false;
  int64_t observations = 0;
  base::Time firstSeen;
  base::Time lastSeen;

  template <class V>
  void Fields(V& v) {
    v("port", port);
    v("service", service);
    v("confirmed", confirmed);
    v("risk", risk, base::json::kOmitEmpty);
    v("new", isNew);
    v("reopened", reopened);
    v("observations", observations);
    v("firstSeen", firstSeen, base::json::kTrimmedTime);
    v("lastSeen", lastSeen, base::json::kTrimmedTime);
  }
};

}  // namespace risk
