// Remote management of the dashboard over HTTPS: the address it may listen on and the clients it
// may serve, both decided from the configuration and the host's networks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.h"
#include "core/network/network.h"

namespace core {

// The configured bindAddress when remote management may listen there now: a non-loopback IP
// address, an onboarded configuration, remote management enabled with valid sources and port,
// and the guard (asked without the pause and without unfamiliar networks) allowing monitoring,
// which for such an address means the current network is the approved one. Otherwise "".
std::string ManagementAddress(const std::vector<Network>& networks, const Config& cfg);

// Whether a client address may use remote management: it is enabled, the address has no zone
// (an IPv4-mapped address counts as IPv4) and one of the allowed sources contains it.
bool ManagementSourceAllowed(std::string_view client_ip, const Config& cfg);

}  // namespace core
