#include "sdk/front.h"

#include "sdk/event.h"

namespace sdk {

Output Refusal(std::string_view reason) {
  Output out;
  out.events.push_back(NewEvent("protocol.unsupported", "protocol-error", "The device sent an unsupported or oversized request", reason));
  out.close = true;
  return out;
}

}  // namespace sdk
