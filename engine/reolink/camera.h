// The camera decoy on the native management port: the nonce and sign-in handshake, device
// information, keep-alive and alarm subscriptions; streams and reboots are refused.
#pragma once

#include <optional>

#include "sdk/abi.h"

namespace reolink {

// nullopt where the engine's `handle` returns 0: an Input of another ABI version.
std::optional<sdk::Output> Step(const sdk::Input& in);

}  // namespace reolink
