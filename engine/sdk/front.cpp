#include "sdk/front.h"

#include "sdk/event.h"

namespace sdk {

Event RefusalEvent(std::string_view reason) {
  return NewEvent("protocol.unsupported", "protocol-error", "The device sent an unsupported or oversized request", reason);
}

Output Refusal(std::string_view reason) {
  Output out;
  out.events.push_back(RefusalEvent(reason));
  out.close = true;
  return out;
}

}  // namespace sdk
