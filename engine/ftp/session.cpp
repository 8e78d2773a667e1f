#include "ftp/codec.h"
#include "ftp/commands.h"
#include "ftp/ftp.h"
#include "sdk/front.h"
#include "sdk/json.h"
#include "sdk/protocol.h"
#include "sdk/text.h"

namespace ftp {
namespace {

constexpr size_t kMaxPending = 8192;
constexpr size_t kMaxLine = 1024;
constexpr int64_t kMaxLines = 96;
constexpr size_t kMaxCallEvents = 24;
constexpr size_t kMaxState = 24576;

void SettlePassive(Session& s) {
  const auto& result = s.in.passive;
  if (!result || !result->error.empty()) {
    s.Reply("425 Cannot open data connection");
  } else if (s.st.Pending == "listen") {
    s.Reply(PassiveReply(result->address, s.st.EPSV));
  } else {
    s.Reply("226 Transfer complete");
    if (s.st.Pending == "upload") {
      s.Record("access.interaction", "Attempted an upload to the FTP decoy",
               "path=" + sdk::Quote(s.st.Name) + " bytes=" + std::to_string(result->bytes) + " sha256=" +
                   result->sha256 + " discarded=true");
    }
  }
  s.st.Pending.clear();
}

void Dispatch(Session& s, std::string_view line) {
  const sdk::CommandLine cl = sdk::SplitCommand(line);
  const Command* c = FindCommand(cl.verb);
  if (c && c->open) return c->run(s, cl.arg);
  if (!s.st.Auth) return s.Reply("530 Please login");
  if (!c) return s.Reply("502 Command not implemented");
  c->run(s, cl.arg);
}

}  // namespace

sdk::Output Step(const sdk::Input& in) {
  State st;
  if (std::optional<sdk::Output> answer = sdk::Resume(in, st)) return std::move(*answer);
  sdk::Output out;
  if (st.CWD.empty()) st.CWD = "/";
  if (!st.Files) st.Files = std::map<std::string, sdk::Bytes>{{"/readme.txt", sdk::Bytes("Home storage server\r\n")}};

  Session s{in, st, out};
  if (in.kind == sdk::kCallConnect) s.Reply(kGreeting);
  if (in.kind == sdk::kCallPassiveResult) SettlePassive(s);

  if (st.Buffer.size() + in.data.size() > kMaxPending) {
    out = sdk::Output();
    out.data = "500 Command too long\r\n";
    out.close = true;
    return out;
  }
  st.Buffer += in.data;
  std::string line;
  while (!out.passive && !out.close && sdk::NextLine(st.Buffer, line)) {
    if (line.size() > kMaxLine || ++st.Count > kMaxLines || out.events.size() > kMaxCallEvents) {
      out.close = true;
      break;
    }
    Dispatch(s, line);
  }
  if (st.Buffer.size() > kMaxLine && st.Buffer.find('\n') == std::string::npos) out.close = true;

  std::string state = sdk::json::Encode(st);
  if (state.size() > kMaxState) {
    out.close = true;
  } else {
    out.state = sdk::RawJSON(std::move(state));
  }
  // A closing session opens no data connection; the worker refuses the two together.
  if (out.close) out.passive.reset();
  return out;
}

}  // namespace ftp
