// The device engine: one engine that plays many decoys. It is built once for each decoy type
// with that type's module id ("router", "camera", "onvif", "dvr", "nas" ...); each build looks its
// decoy up in the catalog (device/catalog.h) at compile time, so that the module holds only the
// code that decoy reaches. The web decoys read one HTTP request per connection and answer it from
// the HTTP rules pack or from the stateful API of the device they imitate.
#pragma once

#include <string_view>

#include "sdk/abi.h"

namespace decoys {

struct State;
struct ApiRequest;
struct ApiReply;
struct ApiState;

// The stateful web API of a decoy.
struct Api {
  // For a decoy that the rules pack answers too: the paths that belong to the API. Null when
  // every request of the decoy goes to the API.
  bool (*owns_path)(std::string_view path) = nullptr;
  // Null for a decoy without an API.
  ApiReply (*handle)(const ApiRequest& request, ApiState& state) = nullptr;
  // Whether the state of a request refused with 401 is kept: the camera's nonce records the
  // attempt.
  bool keeps_refused_sign_ins = false;
};

// One decoy the engine plays: one row of the catalog.
struct Decoy {
  std::string_view module;
  // Answers one call of a connection whose state is st.
  sdk::Output (*serve)(const Decoy& decoy, const sdk::Input& in, State& st) = nullptr;
  Api api;
};

// The Output of one call to the decoy. Every call yields an Output: input the decoy cannot use
// becomes a "protocol-error" event that closes the connection.
sdk::Output Process(const Decoy& decoy, const sdk::Input& in);
// The same for the decoy of the module id, looked up in the catalog when called; an unknown id is
// refused. It links every decoy: for tests and fuzz targets, which play several.
sdk::Output Process(std::string_view module, const sdk::Input& in);

// Work a decoy that applies the rules pack (AppliesRulesPack) can do before its first call:
// parsing the built-in pack and compiling its expressions.
void Prepare();

}  // namespace decoys
