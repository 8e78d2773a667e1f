// The MQTT decoy: an open MQTT 3.1.1 broker that takes any sign-in, records publishes and
// subscriptions, drops every message, and hands a subscriber of the persona's status topic one
// retained status message.
#pragma once

#include "sdk/abi.h"

namespace mqtt {

// One engine call; buffered bytes and the session travel in the call's state.
sdk::Output Step(const sdk::Input& in);

}  // namespace mqtt
