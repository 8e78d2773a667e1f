// The web front of the device engine: one HTTP request per connection, read across calls,
// classified, and answered by the HTTP rules pack or by the API of the imitated device.
#pragma once

#include <string>
#include <string_view>

#include "device/decoys.h"
#include "device/state.h"
#include "httpconfig/httpconfig.h"
#include "sdk/abi.h"
#include "sdk/url.h"

namespace decoys {

// The decoys whose requests the rules pack answers, except the API paths of their module while
// the profile keeps the default pack and simulation state (router, camera, onvif).
sdk::Output ServeWebDevice(const Decoy& decoy, const sdk::Input& in, State& st);
// The decoys whose every request goes to their module's API (recorder, storage box, servers).
sdk::Output ServeWebApi(const Decoy& decoy, const sdk::Input& in, State& st);

// One complete request: what the rules see, and its target parsed.
struct WebRequest {
  httpconfig::Request http;
  sdk::RequestTarget target;
};

// How far the bytes of a connection make a request.
struct ReadResult {
  enum Outcome { kIncomplete, kComplete, kRefused, kOverLimit };
  Outcome outcome = kIncomplete;
  WebRequest request;          // kComplete
  std::string_view refusal;    // kRefused: the refusal evidence
  int status = 0;              // kOverLimit: the limit reply's status and reason
  std::string_view reason;
  bool awaiting_body = false;  // kIncomplete: the head is complete and the body is not
  std::string expect;          // the head's "expect" header, lower case
};

// Reads the request the buffer holds, without consuming it.
ReadResult ReadRequest(std::string_view buffer);

// The classification of a request before the rules pack or an API rates it.
sdk::Event BaseEvent(const httpconfig::Request& request);

// The file of the profile that holds its HTTP rules pack; empty when there is none.
std::string_view PackText(const sdk::Input& in);
bool IsDefaultPack(std::string_view pack_text);

// The API framework: the decoy's API answers a complete request.
sdk::Output ServeApi(const Decoy& decoy, const sdk::Input& in, const WebRequest& request);

}  // namespace decoys
