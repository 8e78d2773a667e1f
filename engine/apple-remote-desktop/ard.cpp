#include "apple-remote-desktop/ard.h"

#include "sdk/event.h"
#include "sdk/front.h"

namespace ard {
namespace {

constexpr size_t kMaxInput = 8192;

// What arrived on a stream or in a datagram; false when nothing did.
bool Observe(const sdk::Input& in, sdk::Output& out, std::string_view detection, std::string_view summary) {
  if (in.data.empty()) return false;
  if (in.data.size() > kMaxInput) {
    out.events.push_back(sdk::NewEvent("protocol.unsupported", "protocol-error", "Oversized Apple remote-management input",
                                       "input limit exceeded; payload discarded"));
  } else {
    out.events.push_back(sdk::NewEvent(detection, "query", summary,
                                       "input_bytes=" + std::to_string(in.data.size()) +
                                           "; protocol=opaque; payload not retained; no commands executed"));
  }
  return true;
}

void Data(const sdk::Input& in, sdk::Output& out) {
  out.close = Observe(in, out, "access.interaction", "Sent data to Apple remote management");
}

void Datagram(const sdk::Input& in, sdk::Output& out) {
  out.close = Observe(in, out, "service.probe", "Probed an Apple remote-management port");
}

struct KindHandler {
  const char* kind;
  void (*run)(const sdk::Input& in, sdk::Output& out);
};

// A connection is recorded by the service when it accepts it; the engine adds nothing to it.
constexpr KindHandler kKinds[] = {
    {sdk::kCallConnect, [](const sdk::Input&, sdk::Output&) {}},
    {sdk::kCallData, Data},
    {sdk::kCallDatagram, Datagram},
};

}  // namespace

sdk::Output Step(const sdk::Input& in) {
  if (std::optional<sdk::Output> answer = sdk::Resume(in)) return std::move(*answer);
  sdk::Output out;
  for (const KindHandler& h : kKinds) {
    if (in.kind == h.kind) {
      h.run(in, out);
      return out;
    }
  }
  out.close = true;
  return out;
}

}  // namespace ard
