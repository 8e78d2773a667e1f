// The device engine inside the interpreter, as a web decoy's session pays it: reading and
// instantiating the module (once per session, since workers are never reused), and one request
// answered by the rules pack or by the router's API.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "base/file.h"
#include "base/json.h"
#include "engineipc/codec.h"
#include "moduleworker/runtime.h"
#include "sdk/abi.h"

namespace {

using namespace moduleworker;

std::string Bytes() {
  auto bytes = base::ReadFileLimited(VS_ENGINE, 16 << 20, "module too large");
  if (!bytes) {
    std::fprintf(stderr, "engine: %s\n", bytes.error().Message().c_str());
    std::exit(1);
  }
  return *bytes;
}

EngineInstance Instance(EngineHost& host, const std::string& bytes) {
  auto engine = host.CompileBytes(bytes);
  auto instance = engine ? host.Instantiate(*engine) : base::Result<EngineInstance>(std::unexpected(engine.error()));
  if (!instance) {
    std::fprintf(stderr, "engine: %s\n", instance.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*instance);
}

void BM_ReadAndInstantiate(benchmark::State& state) {
  const std::string bytes = Bytes();
  for (auto _ : state) {
    auto host = NewRuntime({}, {64, 2000});
    benchmark::DoNotOptimize(Instance(*host, bytes));
  }
  state.counters["module_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_ReadAndInstantiate)->Unit(benchmark::kMillisecond)->Iterations(10);

// Each request in a fresh engine, as a worker serves one connection: the first request pays for
// the rules pack.
void Request(benchmark::State& state, std::string_view request) {
  const std::string bytes = Bytes();
  sdk::Input in;
  in.kind = sdk::kCallData;
  in.simulationVersion = 1;
  in.localAddress = "192.0.2.10:80";
  in.data = sdk::Bytes(request);
  const std::string input = base::json::Encode(in);
  for (auto _ : state) {
    state.PauseTiming();
    auto host = NewRuntime({}, {64, 2000});
    EngineInstance engine = Instance(*host, bytes);
    state.ResumeTiming();
    auto out = CallWithLimit({}, engine, std::chrono::milliseconds(2000), input);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
  }
}

void BM_RulesPackRequest(benchmark::State& state) {
  Request(state, "GET /cgi-bin/luci HTTP/1.1\r\nHost: 192.0.2.10\r\nUser-Agent: Mozilla/5.0\r\n\r\n");
}
BENCHMARK(BM_RulesPackRequest)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_RouterAPIRequest(benchmark::State& state) {
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"call","params":["00000000000000000000000000000000","session","login",{"username":"root","password":"admin"}]})";
  Request(state, "POST /ubus HTTP/1.1\r\nHost: 192.0.2.10\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}
BENCHMARK(BM_RouterAPIRequest)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
