#include "redis/engine.h"

#include "redis/codec.h"
#include "redis/commands.h"
#include "redis/state.h"
#include "sdk/front.h"
#include "sdk/json.h"
#include "sdk/system.h"

namespace redis {
namespace {

// A protocol error ends the session: the fixed error line, one protocol-error event with the
// reason, and a close.
constexpr std::string_view kErrorLine = "-ERR protocol or session limit\r\n";

sdk::Event ProtocolErrorEvent(std::string_view reason) {
  return sdk::NewEvent("protocol.unsupported", "protocol-error", "Sent an unsupported or oversized Redis request", reason);
}

void ProtocolError(Call& c, std::string_view reason) {
  c.reply += kErrorLine;
  c.events.push_back(ProtocolErrorEvent(reason));
  c.close = true;
}

sdk::Output Refuse(std::string_view reason) {
  sdk::Output out;
  out.data = sdk::Bytes(kErrorLine);
  out.events.push_back(ProtocolErrorEvent(reason));
  out.close = true;
  return out;
}

constexpr sdk::Front kFront{.refuse = Refuse};

sdk::Output Finish(Call& c) {
  if (c.close) {
    c.state.buffer.clear();
    c.state.keys.clear();
  }
  std::string state = EncodeState(c.state);
  if (state.size() > kMaxState) {
    ProtocolError(c, "Session state exceeds limit");
    c.state.buffer.clear();
    c.state.keys.clear();
    state = EncodeState(c.state);
  }
  sdk::Output out;
  out.data = sdk::Bytes(std::move(c.reply));
  out.events = std::move(c.events);
  out.state = sdk::RawJSON(std::move(state));
  out.close = c.close;
  return out;
}

bool WithinLimits(const State& s, size_t incoming) {
  return s.db >= 0 && s.db < kDatabases && s.count >= 0 && s.count <= kMaxSessionCommands &&
         s.keys.size() <= kMaxKeys && s.buffer.size() + incoming <= kMaxBuffered;
}

bool CountOnly(const State& s) {
  return s.buffer.empty() && s.keys.empty() && s.db == 0 && !s.authenticated && s.clientName.empty() &&
         s.clientId == 0;
}

}  // namespace

std::string EncodeState(const State& s) {
  if (CountOnly(s)) return std::to_string(s.count);
  return sdk::json::Encode(s);
}

bool DecodeState(std::string_view text, State& s) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return sdk::json::DecodeStream(text, s, /*strict=*/true);
  // The count alone: decimal digits, without a leading zero, that fit the count.
  if (text.size() > 18 || (text[0] == '0' && text.size() > 1)) return false;
  int64_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    n = n * 10 + (ch - '0');
  }
  s.count = n;
  return true;
}

sdk::Output Step(const sdk::Input& in) {
  State state;
  if (std::optional<sdk::Output> answer = sdk::Resume(in, state, kFront, DecodeState)) return std::move(*answer);
  if (in.kind == sdk::kCallConnect) return {};
  if (in.kind != sdk::kCallData) return Refuse("Unsupported session input");
  if (!WithinLimits(state, in.data.size())) return Refuse("Session limit exceeded");
  Call c{in, state, sdk::NowUnixNanos() / 1000000, {}, {}, false};
  std::erase_if(state.keys, [&](const auto& kv) { return kv.second.expires != 0 && kv.second.expires <= c.now_ms; });

  state.buffer += in.data;
  size_t at = 0;
  for (int commands = 0; !c.close;) {
    const Parsed p = ParseCommand(std::string_view(state.buffer).substr(at));
    if (p.status == Parsed::Status::kIncomplete) break;
    if (p.status == Parsed::Status::kError) {
      ProtocolError(c, p.error);
      break;
    }
    at += p.consumed;
    if (p.args.empty()) continue;
    if (commands == kMaxCallCommands || state.count >= kMaxSessionCommands) {
      ProtocolError(c, "Command burst or session command limit exceeded");
      break;
    }
    ++commands;
    ++state.count;
    const size_t before = c.reply.size();
    Dispatch(c, p.args);
    if (c.reply.size() > kMaxCallOutput) {
      // The reply that would pass the limit is not sent.
      c.reply.resize(before);
      ProtocolError(c, "Response burst limit exceeded");
    }
  }
  state.buffer.erase(0, at);
  return Finish(c);
}

}  // namespace redis
