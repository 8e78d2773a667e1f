// The document database decoy: wire framing, the session's simulated database and its events.
#pragma once

#include "sdk/abi.h"

namespace mongodb {

sdk::Output Step(const sdk::Input& in);

}  // namespace mongodb
