// Test support: an attacker visiting a decoy of the device engine. Each request is one
// connection driven through the engine's call glue (testkit's Conversation, so that every
// Output must pass the worker's checks), and the simulation state carries from one connection
// to the next as the service carries it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "sdk/abi.h"

namespace decoys::testing {

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// The status line, headers and body of raw response bytes; status 0 when they are not a
// response.
Response ParseResponse(std::string_view raw);

struct Visit {
  sdk::Output out;
  Response response;
  sdk::Event event;  // the one event, or an empty one
};

class Attacker {
 public:
  explicit Attacker(std::string module, sdk::StringMap persona = {});

  // The profile of every visit: simulation version 1 and a listener on 192.0.2.10:80 unless a
  // test changes them.
  sdk::Input profile;
  // The attacker's simulation state as the service keeps it.
  std::string simulation;

  // One connection: the connect call, then the bytes in calls of at most chunk bytes.
  Visit Request(std::string_view bytes, size_t chunk = 65536);

 private:
  std::string module_;
  sdk::StringMap persona_;
};

// An HTTP/1.1 request with a Host header, the given extra header lines (each ending in CRLF)
// and a Content-Length for a non-empty body.
std::string HTTP(std::string_view method, std::string_view target, std::string_view headers = {},
                 std::string_view body = {});

}  // namespace decoys::testing
