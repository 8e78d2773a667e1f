// The screen-sharing decoy: the RFB handshake with VNC authentication, then a synthetic desktop
// that answers update requests and records keyboard, pointer and clipboard input.
#pragma once

#include "sdk/abi.h"

namespace vnc {

// The decoy password when the persona has none. Five lower-case letters: a guess that attackers
// try first, so a configured-mode decoy without its own password still looks like a weak device.
inline constexpr const char* kDefaultPassword = "admin";

sdk::Output Step(const sdk::Input& in);

// The response VNC authentication expects to challenge under password: the challenge encrypted
// with DES under the first 8 password bytes, each bit-reversed.
std::string ExpectedResponse(std::string_view challenge, std::string_view password);

}  // namespace vnc
