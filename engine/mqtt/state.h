// The session state an MQTT conversation carries from call to call.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "sdk/wire.h"

namespace mqtt {

struct State {
  // Received bytes that do not yet form a whole packet.
  sdk::Bytes buffer;
  bool connected = false;
  std::string client;
  // QoS 2 publishes waiting for their PUBREL, by decimal packet identifier.
  std::map<std::string, bool> pending;
  // Topic filters subscribed, in order.
  std::vector<std::string> subscriptions;

  template <class V>
  void Fields(V& v) {
    v("buffer", buffer, sdk::kOmitEmpty);
    v("connected", connected);
    v("client", client);
    v("pending", pending);
    v("subscriptions", subscriptions);
  }
};

}  // namespace mqtt
