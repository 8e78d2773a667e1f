// The engine worker's side of the engine IPC protocol: it boots from the service's frames,
// loads the engines, and then serves either a batch of engine calls or one relayed session,
// fronting TLS or SSH and choosing the route of a shared port on the way.
#pragma once

#include "base/error.h"

namespace moduleworker {

// Serves the protocol on the service's pipes: boot, engine artifacts, the ready reply, then at
// most 130 "call" requests or one "session". Returns normally after a session that the engine
// closed, or after the 130th call; every other end is an error (the end of the client's input
// included). Both descriptors are switched to non-blocking mode.
base::Status Run(int input, int output);

// Prepares the TLS front (the TLS library reads its configuration); call once before the
// system-call filter goes on.
base::Status InitTLS();
// Prepares the SSH front (its cryptography, and no logging); call once before the filter too.
base::Status InitSSH();

}  // namespace moduleworker
