// The UPnP Internet Gateway Device decoy: SSDP searches answered per datagram, and on the TCP
// session the device description and the control server of the WAN device's common interface
// and of its connection's WANIPConnection service.
#pragma once

#include "sdk/abi.h"

namespace upnp {

sdk::Output Step(const sdk::Input& in);

}  // namespace upnp
