// The request and reply records of the service's API routes.
#pragma once

#include <string>
#include <vector>

#include "base/build.h"
#include "base/json.h"
#include "base/time.h"
#include "core/network/network.h"
#include "core/service/service.h"
#include "core/store/records.h"

namespace core {

// A success without data.
struct OK {
  bool ok = true;
  template <class V>
  void Fields(V& v) {
    v("ok", ok);
  }
};

struct AccountRequest {
  std::string username;
  std::string password;
  template <class V>
  void Fields(V& v) {
    v("username", username);
    v("password", password);
  }
};

struct IncidentEdit {
  std::string status;
  std::string notes;
  base::Time mutedUntil;
  template <class V>
  void Fields(V& v) {
    v("status", status);
    v("notes", notes);
    v("mutedUntil", mutedUntil);
  }
};

struct DeviceLabel {
  std::string label;
  template <class V>
  void Fields(V& v) {
    v("label", label);
  }
};

struct YAMLConfig {
  std::string yaml;
  template <class V>
  void Fields(V& v) {
    v("yaml", yaml);
  }
};

// The status reply, on which the other programs rely.
struct StatusReply {
  std::string version = base::kVersion;
  int64_t build = base::kBuild;
  int64_t apiVersion = 1;
  std::string profileIdentity;
  std::string instanceId;
  base::Time started;
  int64_t dropped = 0;
  EventStorage eventStorage;
  base::json::Value workerCoverage;
  core::Stats stats;
  core::Config config;
  std::vector<Network> networks;
  NetworkGuard networkGuard;
  bool accountExists = false;
  std::string accountName;
  std::string accountRevision;
  AlertPolicy alertPolicy;
  template <class V>
  void Fields(V& v) {
    v("version", version);
    v("build", build);
    v("apiVersion", apiVersion);
    v("profileIdentity", profileIdentity);
    v("instanceId", instanceId);
    v("started", started);
    v("dropped", dropped);
    v("eventStorage", eventStorage);
    v("workerCoverage", workerCoverage);
    v("stats", stats);
    v("config", config);
    v("networks", networks);
    v("networkGuard", networkGuard);
    v("accountExists", accountExists);
    v("accountName", accountName);
    v("accountRevision", accountRevision);
    v("alertPolicy", alertPolicy);
  }
};

}  // namespace core
