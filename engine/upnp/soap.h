// SOAP 1.1 control messages of the gateway's services: reading an action call and writing its
// response or its UPnP fault.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace upnp {

using Arguments = std::vector<std::pair<std::string, std::string>>;

// The arguments of the action call in body: a SOAP 1.1 Envelope whose Body holds one element
// named action in the namespace service, with simple child elements. False when the body is
// anything else, more than 128 tokens long, or holds a value above 256 bytes or a repeated
// argument.
bool ReadCall(std::string_view body, std::string_view service, std::string_view action, Arguments& args);

// A successful response of action with its result elements (values escaped).
std::string ActionResponse(std::string_view service, std::string_view action, const Arguments& results);
// A UPnP fault with the error code; the description is "Invalid Args" for 402, else "Action failed".
std::string Fault(int code);

}  // namespace upnp
