// Instructions per engine call, as the runtime counts them: the Redis engine's connect call and a
// PING, the router engine's connect call, one request through the rules pack and one through
// the router's API, and one request of each web decoy that its API answers. Each Input is the
// one a worker gives the engine: the catalog's decoy with its persona, files and commands, and
// the state the previous call returned. Also the time a call takes without counting, and the
// module's size. An argument names another folder of engines,
// such as a copy of an earlier build's, to compare with. With VS_ENGINECALLS_DUMP set to a folder,
// each call's input is also written there (<engine>-<n>.json), for profiling a native build of
// the engine on the same inputs.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "core/config/config.h"
#include "core/enginehost/identity.h"
#include "engineipc/codec.h"
#include "moduleworker/engine_call.h"
#include "moduleworker/runtime.h"
#include "sdk/abi.h"

namespace {

using namespace moduleworker;
using Clock = std::chrono::steady_clock;

struct Step {
  const char* name;
  const char* kind;
  std::string data;
};

const core::Module& CatalogModule(const core::Config& cfg, const std::string& id) {
  for (const core::Module& m : cfg.modules) {
    if (m.id == id) return m;
  }
  std::fprintf(stderr, "no module %s in the catalog\n", id.c_str());
  std::exit(1);
}

EngineInstance Start(EngineHost& host, const std::string& path) {
  auto bytes = base::ReadFileLimited(path, 16 << 20, "module too large");
  const auto t0 = Clock::now();
  auto engine = bytes ? host.CompileBytes(*bytes) : base::Result<CompiledEngine>(std::unexpected(bytes.error()));
  const auto t1 = Clock::now();
  auto instance = engine ? host.Instantiate(*engine) : base::Result<EngineInstance>(std::unexpected(engine.error()));
  const auto t2 = Clock::now();
  std::printf("  compile %.0f us, instantiate %.0f us\n", std::chrono::duration<double, std::micro>(t1 - t0).count(),
              std::chrono::duration<double, std::micro>(t2 - t1).count());
  if (!instance) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), instance.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*instance);
}

// Runs the steps of one session twice: counted in a fresh instance, then timed in another.
void Session(const std::string& dir, const core::Config& cfg, const std::string& id, const std::vector<Step>& steps) {
  const core::Module& m = CatalogModule(cfg, id);
  const std::string path = dir + "/" + (m.engineRef.empty() ? m.id : m.engineRef) + ".wasm";
  sdk::Input base;
  base.persona = core::DecoyPersona(nullptr, m);
  base.files = core::EngineFiles(m);
  base.commands = m.commands;
  base.simulationVersion = m.simulationVersion;
  base.localAddress = "192.0.2.10:" + std::to_string(m.endpoints.empty() ? 0 : m.endpoints[0].port);
  std::error_code ec;
  std::printf("%s engine (%s, %ju bytes)\n", id.c_str(), path.c_str(), static_cast<uintmax_t>(std::filesystem::file_size(path, ec)));
  for (bool counting : {true, false}) {
    auto host = NewRuntime({}, {64, 2000});
    EngineInstance instance = Start(*host, path);
    if (counting) instance.CountInstructions();
    sdk::RawJSON state;
    for (const Step& s : steps) {
      sdk::Input in = base;
      in.kind = s.kind;
      in.data = sdk::Bytes(s.data);
      in.state = state;
      const std::string json = base::json::Encode(in);
      if (const char* dump = std::getenv("VS_ENGINECALLS_DUMP"); dump && counting) {
        const std::string name = std::string(dump) + "/" + id + "-" + std::to_string(&s - steps.data()) + ".json";
        if (auto ok = base::WriteFileAtomic(name, json); !ok) std::fprintf(stderr, "%s: %s\n", name.c_str(), ok.error().Message().c_str());
      }
      const uint64_t before = instance.Instructions();
      const auto start = Clock::now();
      auto raw = CallWithLimit({}, instance, std::chrono::milliseconds(2000), json);
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      sdk::Output out;
      if (!raw || !DecodeEngineOutput(*raw, out)) {
        std::fprintf(stderr, "%s %s: call failed\n", id.c_str(), s.name);
        std::exit(1);
      }
      state = out.state;
      if (counting) {
        std::printf("  %-22s %10" PRIu64 " instructions  (input %zu bytes, output %zu bytes)\n", s.name,
                    instance.Instructions() - before, json.size(), raw->size());
      } else {
        std::printf("  %-22s %10.0f us uncounted\n", s.name, us);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : VS_ENGINE_DIR;
  const core::Config cfg = core::DefaultConfig();
  Session(dir, cfg, "redis", {{"connect", sdk::kCallConnect, ""},
                         {"PING", sdk::kCallData, "*1\r\n$4\r\nPING\r\n"},
                         {"PING again", sdk::kCallData, "*1\r\n$4\r\nPING\r\n"}});
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"call","params":["00000000000000000000000000000000","session","login",{"username":"root","password":"admin"}]})";
  Session(dir, cfg, "router",
          {{"connect", sdk::kCallConnect, ""},
           {"rules pack request", sdk::kCallData,
            "GET /cgi-bin/luci HTTP/1.1\r\nHost: 192.0.2.10\r\nUser-Agent: Mozilla/5.0\r\n\r\n"}});
  Session(dir, cfg, "router",
          {{"API request", sdk::kCallData,
            "POST /ubus HTTP/1.1\r\nHost: 192.0.2.10\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body}});
  // The web decoys answered by their APIs alone, each with a request its real client sends first.
  const struct {
    const char* module;
    const char* target;
  } apis[] = {
      {"dvr", "/"},
      {"nas", "/webapi/query.cgi?api=SYNO.API.Info&version=1&method=query"},
      {"docker-api", "/_ping"},
      {"elasticsearch", "/"},
      {"jenkins", "/"},
      {"spark", "/"},
      {"gitea", "/api/v1/version"},
      {"hadoop-yarn", "/ws/v1/cluster/info"},
  };
  for (const auto& api : apis) {
    Session(dir, cfg, api.module,
            {{"API request", sdk::kCallData,
              std::string("GET ") + api.target + " HTTP/1.1\r\nHost: 192.0.2.10\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n"}});
  }
  return 0;
}
