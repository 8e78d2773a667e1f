// The web front's fuzz target. The first byte picks the decoy (bits 0-2 and 7), the sign-in
// policy, whether the profile brings its own rules pack, and the size of the client's chunks
// (bits 5-6); the rest is one
// attacker's connections, separated by the line "#next", with the simulation state carried from
// one to the next as the service carries it. Random bytes are zeros, so that seed inputs can
// answer the session tokens and nonces the decoys hand out.
#include <cstring>

#include "device/decoys.h"
#include "sdk/system.h"
#include "testkit/fuzz.h"

namespace {

// Bits 0-2 and 7 of the first byte pick the decoy: the devices, then the server applications.
constexpr std::string_view kModules[] = {"router", "camera",      "onvif",      "dvr",          "nas",           "router",
                                         "camera", "nas",         "docker-api", "elasticsearch", "jenkins",       "spark",
                                         "gitea",  "hadoop-yarn", "docker-api", "elasticsearch"};
constexpr size_t kChunks[] = {1, 7, 64, 8192};
constexpr std::string_view kSeparator = "\n#next\n";
constexpr size_t kMaxConnections = 8;
constexpr std::string_view kCustomPack =
    "version: 1\nroutes:\n  - id: all\n    device: Box\n    match: {pathRegex: '^/a'}\n    response: {basicAuth: true, builtin: login}\n"
    "detections:\n  - id: d\n    match: {bodyRegex: 'x+y'}\n    policy: risk.execution\n    summary: Custom\n";

std::string_view g_module;
sdk::Output Step(const sdk::Input& in) { return decoys::Process(g_module, in); }

void Zeros(void* p, size_t n) { std::memset(p, 0, n); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The built-in pack prepared as the engines prepare it when they are instantiated.
  [[maybe_unused]] static const bool prepared = (decoys::Prepare(), true);
  if (size == 0) return 0;
  sdk::SetRandomSource(Zeros);
  const uint8_t flags = data[0];
  g_module = kModules[(flags & 7) | ((flags >> 4) & 8)];
  sdk::Input profile;
  profile.simulationVersion = 1;
  profile.localAddress = "192.0.2.10:8080";
  if (flags & 8) profile.persona = {{"authentication", "configured"}, {"username", "admin"}, {"password", "12345"}};
  if (flags & 16) profile.files["http-routes.yaml"] = std::string(kCustomPack);
  const size_t chunk = kChunks[(flags >> 5) & 3];

  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (size_t n = 0; n < kMaxConnections && !rest.empty(); ++n) {
    const size_t cut = rest.find(kSeparator);
    const std::string_view bytes = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + kSeparator.size());
    sdk::Input in = profile;
    in.kind = sdk::kCallConnect;
    for (size_t pos = 0, calls = 0; calls < 128; ++calls) {
      const sdk::Output out = testkit::fuzz::CheckedCall(Step, in);
      testkit::fuzz::Require(out.simulation.size() <= 16384 && (out.simulation.empty() || out.simulation[0] == '{'));
      if (!out.simulation.empty()) profile.simulation = out.simulation;
      if (out.close || pos >= bytes.size()) break;
      in.kind = sdk::kCallData;
      in.state = out.state;
      in.data = sdk::Bytes(bytes.substr(pos, chunk));
      pos += chunk;
    }
  }
  sdk::SetRandomSource(nullptr);
  return 0;
}
