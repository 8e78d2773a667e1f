// The actions of the gateway's two control services: the WAN device's common interface, which
// reports the internet link, and the WAN connection, whose port mappings live in the session's
// table only: nothing is ever forwarded.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "sdk/abi.h"
#include "upnp/soap.h"

namespace upnp {

inline constexpr const char* kCommonInterfaceService = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";
inline constexpr const char* kIPConnectionService = "urn:schemas-upnp-org:service:WANIPConnection:1";

inline constexpr size_t kMaxMappings = 16;

// Mapping key ("remote host:external port/PROTOCOL") to the mapping's arguments.
using Mappings = std::map<std::string, std::map<std::string, std::string>>;

struct ActionResult {
  int fault = 0;  // a UPnP error code, or 0 for success
  Arguments results;
  // The event summary of an action with an event of its own, else nullptr.
  const char* summary = nullptr;
};

// What an action works on: its arguments, the session's mappings and the call (for the gateway's
// identity and uptime).
struct ActionCall {
  const Arguments& args;
  Mappings& mappings;
  const sdk::Input& in;
};

// The gateway's external address, its own: a public unicast address that the installation's
// identity picks, as a home connection's address is. Gateway clients count a gateway whose address
// is private, shared or reserved as not connected and stop before they map a port.
std::string ExternalAddress(const sdk::Input& in);

// The action of a service; an action the service lacks answers the UPnP error 401.
ActionResult RunAction(std::string_view service, std::string_view action, const ActionCall& call);

}  // namespace upnp
