// One HTTP request through the default rules pack inside the interpreter, as a device engine's
// first call pays it: parse the pack, compile the expressions the request needs and match it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "base/file.h"
#include "moduleworker/runtime.h"

namespace {

using namespace moduleworker;

EngineInstance Probe(EngineHost& host) {
  auto bytes = base::ReadFileLimited(VS_PROBE, 16 << 20, "module too large");
  auto engine = bytes ? host.CompileBytes(*bytes) : base::Result<CompiledEngine>(std::unexpected(bytes.error()));
  auto instance = engine ? host.Instantiate(*engine) : base::Result<EngineInstance>(std::unexpected(engine.error()));
  if (!instance) {
    std::fprintf(stderr, "probe: %s\n", instance.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*instance);
}

void BM_RequestThroughDefaultPack(benchmark::State& state) {
  const std::string input = "A" + std::to_string(state.range(0));
  for (auto _ : state) {
    // A fresh engine each time: a worker serves one connection, so its first request is the one
    // that pays for the pack.
    state.PauseTiming();
    auto host = NewRuntime({}, {64, 2000});
    EngineInstance probe = Probe(*host);
    state.ResumeTiming();
    auto out = CallWithLimit({}, probe, std::chrono::milliseconds(2000), input);
    if (!out || *out == "-1") {
      state.SkipWithError(out ? "request refused" : out.error().Message().c_str());
      return;
    }
  }
  state.counters["call_budget_ms"] = 2000;
}
BENCHMARK(BM_RequestThroughDefaultPack)->Arg(0)->Arg(4096)->Arg(40960)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
