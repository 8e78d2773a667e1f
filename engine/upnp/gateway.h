// The UPnP Internet Gateway Device decoy: SSDP searches answered per datagram, and the
// description and WANIPConnection control server on the TCP session.
#pragma once

#include "sdk/abi.h"

namespace upnp {

sdk::Output Step(const sdk::Input& in);

}  // namespace upnp
