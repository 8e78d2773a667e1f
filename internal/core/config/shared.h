// Shared listeners: decoys whose routing blocks name the same group and that list the same TCP
// or TLS endpoint share one listener, and the worker picks the decoy from the client's first
// bytes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/config/config.h"

namespace core {

// One shared listener of a configuration.
struct sharedPlan {
  std::string key;  // "shared/<transport>/<port>/<group>"
  Endpoint endpoint;
  std::vector<Module> modules;  // the enabled members, in configuration order
  std::vector<Module> blocked;  // the disabled members that are not the fallback
};

// The shared listeners of a configuration by key; plans without an enabled member are left out.
std::map<std::string, sharedPlan> sharedPlans(const Config& cfg);

// Every plan's enabled members use the effective limits of its first member, and its routes
// (enabled members, then blocked ones) pass engineipc::ValidateRoutes.
base::Status validateSharedGroups(const Config& cfg);

}  // namespace core
