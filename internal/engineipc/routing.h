// Shared-port routing: several decoys on one listener, told apart by the client's first bytes,
// and what each route's engine is told of its decoy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engineipc/codec.h"
#include "sdk/abi.h"

namespace engineipc {

// What an engine is told of its decoy; copied into every engine call's Input.
struct Profile {
  bool passiveData = false;  // the decoy may open data connections (passive-mode FTP)
  std::vector<sdk::Endpoint> endpoints;
  int64_t simulationVersion = 0;  // 1 when the decoy keeps per-attacker simulation state
  sdk::StringMap persona;         // always written; null when empty
  sdk::StringMap files;           // named text files, among them "http-routes.yaml"
  sdk::StringMap commands;        // command name to canned output, for shell decoys

  template <class V>
  void Fields(V& v) {
    v("passiveData", passiveData, base::json::kOmitEmpty);
    v("endpoints", endpoints, base::json::kOmitEmpty);
    v("simulationVersion", simulationVersion, base::json::kOmitEmpty);
    v("persona", persona);
    v("files", files, base::json::kOmitEmpty);
    v("commands", commands, base::json::kOmitEmpty);
  }
  bool operator==(const Profile&) const = default;
};

inline constexpr const char* kRoutingHTTP = "http";
inline constexpr const char* kRoutingPrefix = "prefix";

// A module's shared-port routing block; the same record, with the same keys in JSON and YAML,
// is the `routing` block of a module in the configuration.
struct Routing {
  int64_t schemaVersion = 0;          // must be 1
  std::string group;                  // the shared listener group
  std::string mode;                   // "http" (by request path) or "prefix" (by leading bytes)
  std::vector<std::string> paths;     // mode "http"
  std::vector<std::string> prefixes;  // mode "prefix": hexadecimal byte prefixes
  bool fallback = false;              // takes the connections no other route matches

  template <class V>
  void Fields(V& v) {
    v("schemaVersion", schemaVersion);
    v("group", group);
    v("mode", mode);
    v("paths", paths, base::json::kOmitEmpty);
    v("prefixes", prefixes, base::json::kOmitEmpty);
    v("fallback", fallback, base::json::kOmitEmpty);
  }
  bool operator==(const Routing&) const = default;
};

// One decoy on a shared listener.
struct Route {
  std::string id;  // the module id
  Routing match;
  Profile profile;

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("match", match);
    v("profile", profile);
  }
  bool operator==(const Route&) const = default;
};

// Checks one routing block; the first failure wins, with its fixed message.
base::Status ValidateRouting(const Routing& r);

// Checks the routes of one shared listener (the enabled routes followed by the blocked ones):
// 1-4 routes of distinct ids, each valid, all of one group and mode, at most one fallback, and
// no matching rule (a path, or a prefix in any letter case) twice.
base::Status ValidateRoutes(const std::vector<Route>& routes);

// True when s matches ^[a-z][a-z0-9-]{0,63}$, the form of module ids, group names and event
// kinds.
bool IsLowerName(std::string_view s);

}  // namespace engineipc
