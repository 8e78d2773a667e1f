#include "mqtt/mqtt.h"
#include "mqtt/packets.h"
#include "sdk/front.h"
#include "sdk/json.h"

namespace mqtt {
namespace {

constexpr size_t kMaxBuffer = 24576;
constexpr int kMaxPacketsPerCall = 16;
// Packets wait for the next call once this much output is pending, so that one call's answer
// stays within the worker's output limit.
constexpr size_t kOutputPause = 32768;

void Handle(Broker& b, const Packet& p) {
  const PacketHandler* h = FindHandler(p.type);
  const int flags = h ? h->flags : 0;
  if (flags >= 0 && p.flags != flags) return b.Fail("Invalid fixed-header flags");
  if (!b.st.connected && p.type != kConnect) return b.Fail("CONNECT is required before other packets");
  if (!h) return b.Fail("Unsupported client packet type");
  h->run(b, p);
}

}  // namespace

sdk::Output Step(const sdk::Input& in) {
  State st;
  if (std::optional<sdk::Output> answer = sdk::Resume(in, st)) return std::move(*answer);
  sdk::Output out;
  if (in.kind == sdk::kCallConnect) return out;
  Broker b{in, st, out};
  if (st.buffer.size() + in.data.size() > kMaxBuffer) {
    b.Fail("Packet buffer limit exceeded");
  } else {
    st.buffer += in.data;
    std::string_view rest = st.buffer;
    for (int n = 0; !out.close && out.data.size() <= kOutputPause; ++n) {
      const Framing f = NextPacket(rest);
      if (n == kMaxPacketsPerCall) {
        if (f.packet) {
          b.Record("protocol-error", "Exceeded the MQTT packet burst limit",
                   "packets=" + std::to_string(kMaxPacketsPerCall) + " buffered_bytes=" + std::to_string(rest.size()),
                   "info");
        }
        break;
      }
      if (!f.error.empty()) {
        b.Fail(f.error);
        break;
      }
      if (!f.packet) break;
      Handle(b, *f.packet);
      rest.remove_prefix(f.packet->size);
    }
    st.buffer = sdk::Bytes(std::string(rest));
  }
  // Text that JSON escapes, such as filters of angle brackets, takes up to six times its bytes in
  // the state, which the worker refuses past its limit; a closing session hands none back.
  std::string state = sdk::json::Encode(st);
  if (state.size() > sdk::kMaxSessionState) {
    if (!out.close) b.Fail("Session state limit exceeded");
  } else {
    out.state = sdk::RawJSON(std::move(state));
  }
  return out;
}

}  // namespace mqtt
