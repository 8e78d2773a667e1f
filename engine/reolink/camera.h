// The camera decoy on the native management port: the nonce and sign-in handshake, device
// information, keep-alive and alarm subscriptions; streams and reboots are refused.
#pragma once

#include "sdk/abi.h"

namespace reolink {

// One engine call.
sdk::Output Step(const sdk::Input& in);

}  // namespace reolink
