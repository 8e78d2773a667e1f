// The device engine: one engine that plays many decoys. It is built once for each decoy type
// with that type's module id ("router", "camera", "onvif", "dvr", "nas" ...), and Process
// dispatches on the id. The web decoys read one HTTP request per connection and answer it from
// the HTTP rules pack or from the stateful API of the device they imitate.
#pragma once

#include <string_view>

#include "sdk/abi.h"

namespace decoys {

// The Output of one call to the decoy of the module id. Every call yields an Output: input the
// decoy cannot use becomes a "protocol-error" event that closes the connection.
sdk::Output Process(std::string_view module, const sdk::Input& in);

// Work the decoy of the module id can do before its first call: the web decoys that answer from
// the rules pack parse the built-in pack and compile its expressions. The engine runs it while it
// is instantiated.
void Prepare(std::string_view module);

}  // namespace decoys
