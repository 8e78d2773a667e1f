// The framework of the stateful web APIs. The framework reads the request, rates it, keeps the
// attacker's state and writes the response; a handler sees one request and returns one reply.
// Each API lives in a file of its own and is one row of the catalog (device/catalog.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "device/web.h"
#include "sdk/abi.h"
#include "sdk/wire.h"

namespace decoys {

// What the decoy remembers of one attacker across connections (the call's `simulation`): a
// counter for synthetic ids, the objects the attacker created, and the API's session token.
struct ApiState {
  uint64_t seq = 0;
  std::map<std::string, sdk::RawJSON> objects;
  std::string token;

  // Stores value (JSON text) under key. Refused (false, nothing changed) when the value exceeds
  // 4,096 bytes or the key 256, when the key is new and 24 objects exist, or when the whole
  // state would exceed 14,336 bytes.
  bool Put(const std::string& key, std::string_view value);
  // The stored JSON text, or nullptr.
  const sdk::RawJSON* Get(const std::string& key) const;
  void Remove(const std::string& key) { objects.erase(key); }
  // The keys that begin with prefix, in order.
  std::vector<std::string> Keys(std::string_view prefix) const;

  template <class V>
  void Fields(V& v) {
    v("seq", seq, sdk::kOmitEmpty);
    v("objects", objects, sdk::kOmitEmpty);
    v("token", token, sdk::kOmitEmpty);
  }
};

inline constexpr size_t kMaxSimulationBytes = 14336;

// One request as a handler sees it.
struct ApiRequest {
  const WebRequest& web;
  const sdk::Input& in;
  const std::string& Method() const { return web.http.method; }
  const std::string& Path() const { return web.target.path; }
  const std::string& Body() const { return web.http.body; }
  // A request header by its lower-case name; empty when absent.
  std::string_view Header(const std::string& name) const;
};

// A handler's answer: the status, a body with its content type, extra headers, and optionally
// the detection the request raises.
struct ApiReply {
  // Out of line: a reply is built at dozens of places, and inline copies and destructors of its
  // members would repeat at each of them.
  ApiReply();
  ApiReply(const ApiReply&);
  ApiReply(ApiReply&&) noexcept;
  ApiReply& operator=(const ApiReply&);
  ApiReply& operator=(ApiReply&&) noexcept;
  ~ApiReply();

  int status = 200;
  std::string body;
  std::string content_type;  // empty: "text/plain; charset=utf-8"
  std::map<std::string, std::string> headers;
  std::string detection;
  std::string summary;

  // A JSON body.
  static ApiReply JSON(int status, std::string json);
  // A failure: a JSON object whose one member `message` holds the text.
  static ApiReply Message(int status, std::string_view message);
  static ApiReply Text(int status, std::string body, std::string content_type);
  // The reply raising a detection with the summary.
  ApiReply& Raise(std::string_view detection, std::string_view summary);
};

}  // namespace decoys
