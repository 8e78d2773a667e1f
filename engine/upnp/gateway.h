// The UPnP Internet Gateway Device decoy: SSDP searches answered per datagram, and on the TCP
// session the device description and the control server of the WAN device's common interface
// and of its connection's WANIPConnection service, whose port mappings the service keeps for each
// client across its connections when the decoy has simulation version 1.
#pragma once

#include "sdk/abi.h"

namespace upnp {

sdk::Output Step(const sdk::Input& in);

}  // namespace upnp
