// A web decoy's engine as a session's worker gets it: a fresh instance of the shipped module,
// whose first request is the session's only one. Every web request meets the built-in rules pack,
// so the module must arrive with the pack parsed and its expressions compiled; a module that
// does that work in its first call makes every session pay for it. Instructions are counted by
// the interpreter, so the comparison is exact on any machine.
#include <gtest/gtest.h>

#include <string>

#include "base/file.h"
#include "base/json.h"
#include "engineipc/codec.h"
#include "httpconfig/httpconfig.h"
#include "moduleworker/engine_call.h"
#include "moduleworker/runtime.h"
#include "sdk/abi.h"

namespace {

using namespace moduleworker;

struct Call {
  uint64_t instructions = 0;
  std::string output;
};

Call Counted(EngineInstance& instance, const std::string& input) {
  const uint64_t before = instance.Instructions();
  auto out = CallWithLimit({}, instance, std::chrono::milliseconds(2000), input);
  EXPECT_TRUE(out) << out.error().Message();
  return {instance.Instructions() - before, out ? *out : std::string()};
}

TEST(WebDecoyEngines, AnswerAFreshInstancesFirstRequestAsCheaplyAsTheNext) {
  const struct {
    const char* module;
    const char* target;
    bool pack_file;  // the service hands the module the built-in pack as its file
  } cases[] = {
      {"router", "/cgi-bin/luci", true},
      {"camera", "/", true},
      {"onvif", "/onvif/device_service", true},
      {"dvr", "/", false},
      {"nas", "/webapi/query.cgi?api=SYNO.API.Info&version=1&method=query", false},
      {"docker-api", "/_ping", false},
      {"elasticsearch", "/", false},
      {"jenkins", "/", false},
      {"spark", "/", false},
      {"gitea", "/api/v1/version", false},
      {"hadoop-yarn", "/ws/v1/cluster/info", false},
      // Answered by the rules pack on every web decoy.
      {"gitea", "*", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.module) + " " + c.target);
    auto bytes = base::ReadFileLimited(std::string(VS_ENGINE_DIR) + "/" + c.module + ".wasm", 16 << 20, "module too large");
    ASSERT_TRUE(bytes) << bytes.error().Message();
    auto host = NewRuntime({}, {64, 2000});
    ASSERT_TRUE(host) << host.error().Message();
    auto engine = host->CompileBytes(*bytes);
    ASSERT_TRUE(engine) << engine.error().Message();
    auto instance = host->Instantiate(*engine);
    ASSERT_TRUE(instance) << instance.error().Message();
    instance->CountInstructions();

    sdk::Input in;
    in.kind = sdk::kCallData;
    in.simulationVersion = 1;
    in.localAddress = "192.0.2.10:8080";
    if (c.pack_file) in.files["http-routes.yaml"] = std::string(httpconfig::DefaultPackText());
    const std::string method = std::string(c.target) == "*" ? "OPTIONS " : "GET ";
    in.data = sdk::Bytes(method + c.target + " HTTP/1.1\r\nHost: 192.0.2.10\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n");
    const std::string input = base::json::Encode(in);

    const Call first = Counted(*instance, input);
    const Call next = Counted(*instance, input);
    EXPECT_EQ(first.output, next.output);
    sdk::Output out;
    ASSERT_TRUE(DecodeEngineOutput(first.output, out)) << first.output;
    EXPECT_TRUE(out.data.starts_with("HTTP/1.1 ")) << out.data;
    EXPECT_LT(first.instructions, next.instructions * 3 / 2) << "first " << first.instructions << ", next " << next.instructions;
  }
}

}  // namespace
