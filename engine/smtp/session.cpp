#include "sdk/front.h"
#include "sdk/json.h"
#include "sdk/protocol.h"
#include "sdk/text.h"
#include "smtp/commands.h"
#include "smtp/smtp.h"

namespace smtp {
namespace {

constexpr size_t kMaxPending = 24576;
constexpr size_t kMaxLine = 1000;
constexpr int64_t kMaxLines = 256;
constexpr size_t kMaxCallEvents = 24;

void RunCommand(Session& s, std::string_view line) {
  const sdk::CommandLine cl = sdk::SplitCommand(line);
  const Command* c = FindCommand(cl.verb);
  if (!c) return s.Reply("502 5.5.1 Command not implemented");
  c->run(s, cl.arg);
}

}  // namespace

sdk::Output Step(const sdk::Input& in) {
  State st;
  if (std::optional<sdk::Output> answer = sdk::Resume(in, st)) return std::move(*answer);
  sdk::Output out;
  if (st.Buffer.size() + in.data.size() > kMaxPending) {
    out.data = "552 5.3.4 Message too large\r\n";
    out.close = true;
    return out;
  }
  Session s{in, st, out};
  if (in.kind == sdk::kCallConnect) s.Reply("220 " + s.ServerName() + " ESMTP Postfix");
  st.Buffer += in.data;
  std::string line;
  while (!out.close && sdk::NextLine(st.Buffer, line)) {
    if (line.size() > kMaxLine || ++st.Count > kMaxLines || out.events.size() > kMaxCallEvents) {
      s.Reply("500 5.5.2 Request limit exceeded");
      out.close = true;
      break;
    }
    if (st.Phase == "data") {
      DataLine(s, line);
    } else if (st.Phase.starts_with("auth-")) {
      AuthLine(s, line);
    } else {
      RunCommand(s, line);
    }
  }
  if (st.Buffer.size() > kMaxLine && st.Buffer.find('\n') == std::string::npos) out.close = true;
  // Text that JSON escapes, such as paths of angle brackets, takes up to six times its bytes in
  // the state. A state the worker would refuse is not handed back: the session ends, with the
  // limit reply unless it is closing already (its unread lines may be what grew the state).
  std::string state = sdk::json::Encode(st);
  if (state.size() > sdk::kMaxSessionState) {
    if (!out.close) s.Reply("500 5.5.2 Request limit exceeded");
    out.close = true;
  } else {
    out.state = sdk::RawJSON(std::move(state));
  }
  return out;
}

}  // namespace smtp
