// The Apple remote-management decoy: it watches the management ports without decoding their
// protocol, reports connections and the size of what arrives, never answers and never keeps a
// payload. Stateless.
#pragma once

#include "sdk/abi.h"

namespace ard {

// One engine call.
sdk::Output Step(const sdk::Input& in);

}  // namespace ard
