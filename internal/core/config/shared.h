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
std::map<std::string, sharedPlan> SharedPlans(const Config& cfg);

// The endpoints (in recorded order) of each decoy, by module id, whose listener failed because
// another program on the computer holds the address.
using conflictTable = std::map<std::string, std::vector<Endpoint>>;

// Notes (transport, port) under m's id when err is "address already in use" and no other enabled
// decoy of cfg claims that port with the same protocol (UDP or not), unless that decoy is a
// fellow member of m's shared listener (same group, mode and transport). A null table records
// nothing.
void RecordExternalConflict(conflictTable* table, const std::string& transport, int64_t port, const base::Error& err,
                            const Config& cfg, const Module& m);

// Turns off every enabled decoy of cfg that has endpoints, all of them held by other programs,
// with the reason it shows; returns how many were turned off.
int TurnOffConflictingDecoys(Config& cfg, const conflictTable& table);

// Every plan's enabled members use the effective limits of its first member, and its routes
// (enabled members, then blocked ones) pass engineipc::ValidateRoutes.
base::Status ValidateSharedGroups(const Config& cfg);

}  // namespace core
