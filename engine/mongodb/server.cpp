#include "mongodb/server.h"

#include "mongodb/bson.h"
#include "mongodb/commands.h"
#include "mongodb/session.h"
#include "mongodb/wire.h"
#include "sdk/front.h"
#include "sdk/json.h"
#include "sdk/system.h"

namespace mongodb {
namespace {

constexpr size_t kMaxBuffer = 40960;
constexpr int64_t kMaxMessages = 96;
constexpr size_t kMaxOutput = 65536;
constexpr size_t kMaxEvents = 32;

sdk::Output ProtocolError(sdk::Output out, std::string_view reason) {
  out.data.clear();
  out.state.clear();
  out.events.push_back(
      sdk::NewEvent("protocol.unsupported", "protocol-error", "The device sent an unsupported MongoDB message", reason));
  out.close = true;
  return out;
}

constexpr sdk::Front kFront{.refuse = [](std::string_view reason) { return ProtocolError({}, reason); },
                            .unsupportedABI = "unsupported engine ABI",
                            .invalidState = "invalid state",
                            .oversizedState = "invalid state"};

}  // namespace

sdk::Output Step(const sdk::Input& in) {
  Session st;
  if (std::optional<sdk::Output> answer = sdk::Resume(in, st, kFront)) return std::move(*answer);
  sdk::Output out;
  if (in.kind == sdk::kCallConnect) return out;
  if (st.Buffer.size() + in.data.size() > kMaxBuffer) return ProtocolError(std::move(out), "message buffer exceeded");
  std::string buf = st.Buffer + in.data;
  size_t pos = 0;
  while (buf.size() - pos >= kHeaderSize) {
    const Header h = ReadHeader(std::string_view(buf).substr(pos));
    if (h.length < static_cast<int32_t>(kHeaderSize) || h.length > static_cast<int32_t>(kMaxMessage)) {
      return ProtocolError(std::move(out), "invalid message length");
    }
    if (buf.size() - pos < static_cast<size_t>(h.length)) break;
    Request r;
    const std::string err = ParseMessage(std::string_view(buf).substr(pos, static_cast<size_t>(h.length)), r);
    pos += static_cast<size_t>(h.length);
    if (!err.empty()) return ProtocolError(std::move(out), err);
    if (bson::Elements(r.command).empty()) return ProtocolError(std::move(out), "empty command");
    CommandResult result = Execute(in, st, r.command);
    int32_t request_id;
    sdk::FillRandom(&request_id, sizeof request_id);
    if (!r.more_to_come) out.data += EncodeReply(r, request_id & 0x7FFFFFFF, result.reply);
    out.events.push_back(std::move(result.event));
    if (++st.Count >= kMaxMessages) {
      out.close = true;
      break;
    }
  }
  st.Buffer = buf.substr(pos);
  out.state = sdk::json::Encode(st);
  if (out.state.size() > kMaxOutput || out.data.size() > kMaxOutput || out.events.size() > kMaxEvents) {
    out.events.clear();
    return ProtocolError(std::move(out), "session quota exceeded");
  }
  return out;
}

}  // namespace mongodb
