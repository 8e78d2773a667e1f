// Process: the envelope checks every call passes.
#include "device/catalog.h"
#include "device/decoys.h"
#include "device/events.h"
#include "device/state.h"
#include "httpconfig/httpconfig.h"
#include "sdk/front.h"
#include "sdk/json.h"
#include "sdk/json_stream.h"

namespace decoys {
namespace {

constexpr size_t kMaxBurstBytes = 65536;
constexpr size_t kMaxBurstEvents = 32;

// The envelope around the decoy's answer; a null decoy is an unknown module id.
sdk::Output Run(const Decoy* decoy, const sdk::Input& in) {
  State st;
  if (std::optional<sdk::Output> answer = sdk::Resume(in, st)) return std::move(*answer);
  if (!decoy) return Refusal("Unknown protocol");
  sdk::Output out = decoy->serve(*decoy, in, st);
  size_t bytes = out.data.size();
  for (const sdk::Frame& f : out.frames) bytes += f.data.size();
  if (bytes > kMaxBurstBytes || out.events.size() > kMaxBurstEvents) return Refusal("Response burst exceeds module limits");
  // A connection that closes never hands its state back.
  if (out.close) return out;
  out.state = sdk::json::Encode(st);
  if (out.state.size() > sdk::kMaxSessionState) return Refusal("Session state exceeds module limits");
  return out;
}

}  // namespace

void Prepare() {
  httpconfig::Prepare({});
  // The service sends the built-in pack as the decoy's file with every call.
  sdk::json::KnowText(httpconfig::DefaultPackText());
}

sdk::Output Process(const Decoy& decoy, const sdk::Input& in) { return Run(&decoy, in); }

sdk::Output Process(std::string_view module, const sdk::Input& in) { return Run(FindDecoy(module), in); }

}  // namespace decoys
