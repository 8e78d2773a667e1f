// Process: the envelope checks every call passes, and the table of the decoys this engine plays.
#include <iterator>

#include "device/decoys.h"
#include "device/events.h"
#include "device/protocols.h"
#include "device/state.h"
#include "device/web.h"
#include "httpconfig/httpconfig.h"
#include "sdk/front.h"
#include "sdk/json.h"

namespace decoys {
namespace {

constexpr size_t kMaxBurstBytes = 65536;
constexpr size_t kMaxBurstEvents = 32;

using Serve = sdk::Output (*)(std::string_view module, const sdk::Input& in, State& st);

struct Decoy {
  std::string_view module;
  Serve serve;
};

// A decoy of another kind is one more row here.
constexpr Decoy kDecoys[] = {
    {"router", ServeWebDevice},     {"camera", ServeWebDevice},        {"onvif", ServeOnvif},
    {"dvr", ServeWebApi},           {"nas", ServeWebApi},              {"gitea", ServeWebApi},
    {"spark", ServeWebApi},         {"jenkins", ServeWebApi},          {"docker-api", ServeWebApi},
    {"elasticsearch", ServeWebApi}, {"hadoop-yarn", ServeWebApi},
    {"ssh", ServeSSH},              {"telnet", ServeTelnet},           {"adb", ServeADB},
    {"rtsp", ServeRTSP},            {"generic-tcp", ServeGenericTCP},
};

const Decoy* FindDecoy(std::string_view module) {
  for (const Decoy& d : kDecoys) {
    if (d.module == module) return &d;
  }
  return nullptr;
}

}  // namespace

void Prepare(std::string_view module) {
  const Decoy* decoy = FindDecoy(module);
  if (decoy && (decoy->serve == ServeWebDevice || decoy->serve == ServeOnvif)) httpconfig::Prepare({});
}

sdk::Output Process(std::string_view module, const sdk::Input& in) {
  State st;
  if (std::optional<sdk::Output> answer = sdk::Resume(in, st)) return std::move(*answer);
  const Decoy* decoy = FindDecoy(module);
  if (!decoy) return Refusal("Unknown protocol");
  sdk::Output out = decoy->serve(module, in, st);
  size_t bytes = out.data.size();
  for (const sdk::Frame& f : out.frames) bytes += f.data.size();
  if (bytes > kMaxBurstBytes || out.events.size() > kMaxBurstEvents) return Refusal("Response burst exceeds module limits");
  // A connection that closes never hands its state back.
  if (out.close) return out;
  out.state = sdk::json::Encode(st);
  if (out.state.size() > sdk::kMaxSessionState) return Refusal("Session state exceeds module limits");
  return out;
}

}  // namespace decoys
