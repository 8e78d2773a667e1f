// The client packets the broker answers. Each runs on a Broker: the call's Input, the session
// state and the Output being built.
#pragma once

#include <string>
#include <string_view>

#include "mqtt/codec.h"
#include "mqtt/state.h"
#include "sdk/abi.h"

namespace mqtt {

struct Broker {
  const sdk::Input& in;
  State& st;
  sdk::Output& out;

  void Send(std::string_view bytes) { out.data += bytes; }
  // Records an event rated by the classifier from its kind and severity.
  void Record(std::string_view kind, std::string_view summary, std::string evidence, std::string_view severity);
  // One protocol-error event for a malformed packet; the session closes.
  void Fail(std::string_view reason);
};

struct PacketHandler {
  uint8_t type;
  // The fixed-header flags the type requires; negative for PUBLISH, whose flags carry QoS.
  int flags;
  void (*run)(Broker& b, const Packet& p);
};

// The handler of a packet type, or nullptr for a type no client may send.
const PacketHandler* FindHandler(uint8_t type);

}  // namespace mqtt
