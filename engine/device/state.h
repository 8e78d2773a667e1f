// The per-connection state of the device engine's decoys, carried from one call of a connection
// to the next as the Output's `state`. One record serves every decoy; each uses its own members.
#pragma once

#include <cstdint>

#include "sdk/wire.h"

namespace decoys {

struct State {
  sdk::Bytes buffer;  // input not yet consumed
  int64_t phase = 0;  // web front: 1 once "100 Continue" was sent
  template <class V>
  void Fields(V& v) {
    v("buffer", buffer, sdk::kOmitEmpty);
    v("phase", phase, sdk::kOmitEmpty);
  }
};

}  // namespace decoys
