// The WANIPConnection actions the gateway simulates. Port mappings live in the session's table
// only: nothing is ever forwarded.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "upnp/soap.h"

namespace upnp {

inline constexpr size_t kMaxMappings = 16;

// Mapping key ("remote host:external port/PROTOCOL") to the mapping's arguments.
using Mappings = std::map<std::string, std::map<std::string, std::string>>;

struct ActionResult {
  int fault = 0;  // a UPnP error code, or 0 for success
  Arguments results;
  // The event summary of an action with an event of its own, else nullptr.
  const char* summary = nullptr;
};

// What an action works on: its arguments, the session's mappings and the gateway's uptime.
struct ActionCall {
  const Arguments& args;
  Mappings& mappings;
  int64_t uptime_seconds = 0;
};

ActionResult RunAction(std::string_view action, const ActionCall& call);

}  // namespace upnp
