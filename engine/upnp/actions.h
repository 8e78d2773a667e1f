// The actions of the gateway's two control services: the WAN device's common interface, which
// reports the internet link, and the WAN connection, whose port mappings live in a table that the
// gateway keeps for each client: nothing is ever forwarded.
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

// The table holds at most 16 mappings, in at most 16,384 bytes as EncodeTable writes it: the
// bound of the state the service keeps for a client.
inline constexpr size_t kMaxMappings = 16;
inline constexpr size_t kMaxTableBytes = 16384;

// Mapping key ("remote host:external port/PROTOCOL") to the mapping's arguments.
using Mappings = std::map<std::string, std::map<std::string, std::string>>;

// The table as the client's later connections start from it (the call's simulation state):
// {"Mappings":{key:{argument:value}}}.
std::string EncodeTable(const Mappings& m);
// Reads what EncodeTable wrote; false for any other text and for a table beyond the bounds.
bool DecodeTable(std::string_view text, Mappings& m);

struct ActionResult {
  int fault = 0;  // a UPnP error code, or 0 for success
  Arguments results;
  // The event summary of an action with an event of its own, else nullptr.
  const char* summary = nullptr;
};

// What an action works on: its arguments, the client's mappings and the call (for the gateway's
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
