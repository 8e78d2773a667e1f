#include "core/store/alerting.h"
#include "sdk/event.h"

namespace core {
namespace {

bool remoteAccess(const Module& m) {
  for (const std::string* name : {&m.id, &m.engineRef, &m.engine}) {
    if (*name == "adb" || *name == "ssh" || *name == "telnet") return true;
  }
  for (const Endpoint& ep : m.endpoints) {
    if (ep.transport == "ssh") return true;
    if (ep.transport != "udp" && (ep.port == 22 || ep.port == 23 || ep.port == 5555)) return true;
  }
  return false;
}

}  // namespace

Event classifyEvent(Event event, const Module& decoy) {
  const sdk::Event rated = sdk::Classify(
      remoteAccess(decoy), sdk::Event{event.detection, event.kind, event.summary, event.evidence, event.severity});
  event.detection = rated.detection;
  event.severity = rated.severity;
  event.policyVersion = 1;
  return event;
}

}  // namespace core
