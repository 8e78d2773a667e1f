// Every decoy engine meets a call it cannot resume the same way: an Input of another interface
// version, a session state that is not its own (broken JSON, another JSON type, a member its
// record lacks) or one larger than any state an engine returns ends the session with one
// "protocol-error" event and a close, whatever the engine. The reason texts are each engine's.
// The same table runs natively, on each engine's step and through its call glue, and against
// every module the wasm build made, under the worker's runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "afp/server.h"
#include "apple-remote-desktop/ard.h"
#include "base/file.h"
#include "device/decoys.h"
#include "engineipc/limits.h"
#include "ftp/ftp.h"
#include "moduleworker/engine_call.h"
#include "mongodb/server.h"
#include "mqtt/mqtt.h"
#include "ntp/ntp.h"
#include "redis/engine.h"
#include "reolink/camera.h"
#include "sdk/front.h"
#include "smb/smb.h"
#include "smtp/smtp.h"
#include "snmp/agent.h"
#include "testkit/call.h"
#include "upnp/gateway.h"
#include "vnc/server.h"

namespace {

namespace fs = std::filesystem;

// How an engine refuses: the reasons its front gives, and the bytes it sends first.
struct Refusals {
  std::string abi = "Unsupported engine interface";
  std::string state = "Invalid session state";
  std::string oversized = "Invalid session state";
  std::string data;
  // The kind of the call the engine serves.
  const char* kind = sdk::kCallData;
};

Refusals AllAs(const std::string& reason) { return {reason, reason, reason}; }

// Every engine by the name of its module; the device engine's builds share one row.
const std::map<std::string, Refusals>& Engines() {
  static const std::map<std::string, Refusals> engines = {
      {"device", {}},
      {"afp", AllAs("Malformed or oversized DSI frame; payload discarded")},
      {"apple-remote-desktop", {}},
      {"ftp", {}},
      {"mongodb", {"unsupported engine ABI", "invalid state", "invalid state"}},
      {"mqtt", {}},
      {"ntp", {.kind = sdk::kCallDatagram}},
      {"redis", {.data = "-ERR protocol or session limit\r\n"}},
      {"reolink", {}},
      {"smb", {"unsupported ABI", "invalid state", "invalid state"}},
      {"smtp", {}},
      {"snmp", {.kind = sdk::kCallDatagram}},
      {"upnp", {}},
      {"vnc", {.oversized = "Invalid session input"}},
  };
  return engines;
}

// The builds of the device engine.
constexpr std::array<std::string_view, 16> kDeviceModules = {
    "router", "camera",      "onvif",      "dvr",           "nas",     "ssh",   "telnet", "adb",
    "rtsp",   "generic-tcp", "docker-api", "elasticsearch", "jenkins", "spark", "gitea",  "hadoop-yarn"};

// A call that cannot be resumed, and the reason the engine gives for it.
struct Broken {
  const char* name;
  int64_t abi;
  std::string state;
  std::string Refusals::*reason;
  // Whether the state survives inside an Input's JSON: broken JSON breaks the whole Input (the
  // call glue answers 0 for it), and white space is dropped on the way.
  bool travels = true;
};

std::vector<Broken> BrokenCalls() {
  return {
      {"another ABI version", 2, "", &Refusals::abi},
      {"broken JSON", 1, "{", &Refusals::state, false},
      {"a list", 1, "[1,2]", &Refusals::state},
      {"a text", 1, "\"state\"", &Refusals::state},
      {"a member the record lacks", 1, R"({"no such member":true})", &Refusals::state},
      // An empty object padded past the bound, which would decode into every record.
      {"an oversized empty object", 1, "{" + std::string(sdk::kMaxSessionState, ' ') + "}", &Refusals::oversized, false},
      {"an oversized text", 1, "\"" + std::string(sdk::kMaxSessionState, 'x') + "\"", &Refusals::oversized},
  };
}

sdk::Input BrokenInput(const Broken& b, const Refusals& r) {
  sdk::Input in;
  in.abi = b.abi;
  in.kind = r.kind;
  in.data = "x";
  in.state = sdk::RawJSON(b.state);
  return in;
}

void ExpectRefused(const sdk::Output& out, const Broken& b, const Refusals& r) {
  SCOPED_TRACE(b.name);
  EXPECT_TRUE(out.close);
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].kind, "protocol-error");
  EXPECT_EQ(out.events[0].detection, "protocol.unsupported");
  EXPECT_EQ(out.events[0].evidence, r.*b.reason);
  EXPECT_EQ(out.data, r.data);
  EXPECT_TRUE(out.state.empty()) << out.state;
  EXPECT_TRUE(out.frames.empty() && !out.passive && out.simulation.empty());
}

// A first call with nothing to resume passes the front.
sdk::Input FirstCall() {
  sdk::Input in;
  in.kind = sdk::kCallConnect;
  return in;
}

void ExpectServed(const sdk::Output& out) {
  for (const sdk::Event& e : out.events) EXPECT_NE(e.kind, "protocol-error") << e.evidence;
}

template <size_t I>
sdk::Output DeviceStep(const sdk::Input& in) {
  return decoys::Process(kDeviceModules[I], in);
}

template <size_t... I>
std::vector<std::pair<std::string, sdk::Step>> DeviceSteps(std::index_sequence<I...>) {
  return {{std::string(kDeviceModules[I]), DeviceStep<I>}...};
}

// The native engines by module name.
std::vector<std::pair<std::string, sdk::Step>> NativeEngines() {
  std::vector<std::pair<std::string, sdk::Step>> out = {
      {"afp", afp::Step},   {"apple-remote-desktop", ard::Step}, {"ftp", ftp::Step},   {"mongodb", mongodb::Step},
      {"mqtt", mqtt::Step}, {"ntp", ntp::Step},                  {"redis", redis::Step}, {"reolink", reolink::Step},
      {"smb", smb::Step},   {"smtp", smtp::Step},                {"snmp", snmp::Step}, {"upnp", upnp::Step},
      {"vnc", vnc::Step},
  };
  for (auto& d : DeviceSteps(std::make_index_sequence<kDeviceModules.size()>())) out.push_back(std::move(d));
  return out;
}

const Refusals& RefusalsOf(const std::string& module) {
  const bool device = std::find(kDeviceModules.begin(), kDeviceModules.end(), module) != kDeviceModules.end();
  return Engines().at(device ? "device" : module);
}

TEST(EngineFront, EveryEngineRefusesACallItCannotResume) {
  for (const auto& [module, step] : NativeEngines()) {
    SCOPED_TRACE(module);
    const Refusals& r = RefusalsOf(module);
    for (const Broken& b : BrokenCalls()) {
      ExpectRefused(step(BrokenInput(b, r)), b, r);
      if (b.travels) ExpectRefused(testkit::Call(step, BrokenInput(b, r)), b, r);
    }
    ExpectServed(testkit::Call(step, FirstCall()));
  }
}

// The engine modules the wasm build made, by module name; the test engines are not decoys.
std::map<std::string, fs::path> BuiltModules() {
  std::map<std::string, fs::path> out;
  for (const fs::directory_entry& e : fs::directory_iterator(VS_ENGINE_DIR)) {
    if (e.is_regular_file() && e.path().extension() == ".wasm") out[e.path().stem().string()] = e.path();
  }
  return out;
}

TEST(EngineFront, EveryBuiltModuleRefusesACallItCannotResume) {
  const std::map<std::string, fs::path> modules = BuiltModules();
  const std::vector<std::pair<std::string, sdk::Step>> engines = NativeEngines();
  EXPECT_EQ(modules.size(), engines.size());
  const engineipc::Limits limits = engineipc::Limits{}.Effective();
  for (const auto& [module, path] : modules) {
    SCOPED_TRACE(module);
    const bool known = std::any_of(engines.begin(), engines.end(), [&](const auto& e) { return e.first == module; });
    ASSERT_TRUE(known) << "a module without a row in the table";
    auto bytes = base::ReadFileLimited(path.string(), 16 << 20, "module too large");
    ASSERT_TRUE(bytes) << bytes.error().Message();
    auto call = moduleworker::NewWorkerCall({}, std::move(*bytes), limits);
    ASSERT_TRUE(call) << call.error().Message();
    const Refusals& r = RefusalsOf(module);
    for (const Broken& b : BrokenCalls()) {
      if (!b.travels) continue;
      moduleworker::CallResult result = (**call)(BrokenInput(b, r));
      ASSERT_FALSE(result.error) << b.name << ": " << result.error->Message();
      ExpectRefused(result.output, b, r);
    }
    moduleworker::CallResult first = (**call)(FirstCall());
    ASSERT_FALSE(first.error) << first.error->Message();
    ExpectServed(first.output);
  }
}

}  // namespace
