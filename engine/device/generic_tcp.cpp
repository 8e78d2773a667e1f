// The generic TCP decoy: the persona's banner on connect, its response to every chunk the client
// sends, and an event for each chunk.
#include "device/events.h"
#include "device/protocols.h"
#include "device/shell_patterns.h"
#include "sdk/encoding.h"
#include "sdk/text.h"

namespace decoys {
namespace {

constexpr size_t kMaxPersonaText = 1024;
constexpr size_t kMaxChunk = 8192;
constexpr int64_t kMaxChunks = 16;

}  // namespace

sdk::Output ServeGenericTCP(const Decoy&, const sdk::Input& in, State& st) {
  sdk::Output out;
  if (in.kind == sdk::kCallConnect) {
    const std::string_view banner = in.persona.Get("banner");
    if (banner.size() > kMaxPersonaText) return Refusal("TCP banner exceeds limit");
    out.data = std::string(banner);
    return out;
  }
  ++st.count;
  if (in.data.size() > kMaxChunk) return Refusal("TCP input exceeds limit");
  const std::string text = sdk::ToValidUTF8(in.data);
  const std::string lower = sdk::ToLower(text);
  const std::string evidence =
      sdk::Cat({"Local listener: ", in.localAddress, "\nStream chunk: ", std::to_string(in.data.size()), " bytes\n", text});
  if (IsDownloadCommand(lower)) {
    out.events.push_back(RuleEvent("risk.download", "request", "Sent a download command to a TCP decoy", evidence));
  } else if (IsExecutionCommand(lower)) {
    out.events.push_back(RuleEvent("risk.execution", "request", "Sent an execution command to a TCP decoy", evidence));
  } else {
    out.events.push_back(RuleEvent("service.probe", "request", "Sent data to a TCP decoy", evidence));
  }
  const std::string_view response = in.persona.Get("response");
  if (response.size() > kMaxPersonaText) return Refusal("TCP response exceeds limit");
  out.data = std::string(response);
  out.close = st.count >= kMaxChunks;
  return out;
}

}  // namespace decoys
