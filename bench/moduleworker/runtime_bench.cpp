// Figures of the engine runtime: what a worker pays once per session (reading and instantiating
// its engine), what each engine call costs, how fast the interpreter runs in its slices, and how
// far past its deadline a running call is stopped.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/file.h"
#include "moduleworker/runtime.h"

namespace moduleworker {
namespace {

using std::chrono::milliseconds;

constexpr RuntimeLimits kLimits{64, 2000};

std::string ModuleBytes(const char* name) {
  const std::string path = std::string(VS_BENCH_MODULES) + "/" + name + ".wasm";
  auto bytes = base::ReadFileLimited(path, 16 << 20, "module too large");
  if (!bytes) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), bytes.error().Message().c_str());
    std::exit(1);
  }
  return *bytes;
}

EngineInstance Start(EngineHost& host, const std::string& bytes) {
  auto engine = host.CompileBytes(bytes);
  if (!engine) {
    std::fprintf(stderr, "compile: %s\n", engine.error().Message().c_str());
    std::exit(1);
  }
  auto instance = host.Instantiate(*engine);
  if (!instance) {
    std::fprintf(stderr, "instantiate: %s\n", instance.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*instance);
}

std::string Count(uint32_t steps) {
  std::string s(sizeof steps, '\0');
  std::memcpy(s.data(), &steps, sizeof steps);
  return s;
}

// A worker's start: a fresh runtime, the engine read and checked, then instantiated.
void BM_ReadAndInstantiate(benchmark::State& state, const char* name) {
  const std::string bytes = ModuleBytes(name);
  for (auto _ : state) {
    auto host = NewRuntime({}, kLimits);
    EngineInstance instance = Start(*host, bytes);
    benchmark::DoNotOptimize(instance);
  }
  state.counters["module_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK_CAPTURE(BM_ReadAndInstantiate, count_wat, "count")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadAndInstantiate, json_engine_cpp, "json_engine")->Unit(benchmark::kMicrosecond);

void BM_SmallCall(benchmark::State& state, const char* name, std::string input) {
  auto host = NewRuntime({}, kLimits);
  EngineInstance instance = Start(*host, ModuleBytes(name));
  for (auto _ : state) {
    auto out = CallWithLimit({}, instance, milliseconds(kLimits.callTimeoutMs), input);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}
// The bare call path: input_ptr, the input copied in, handle returning at once, the output read.
BENCHMARK_CAPTURE(BM_SmallCall, empty_handle, "count", Count(0))->Unit(benchmark::kMicrosecond);
// An engine's call as the worker makes it: JSON in, JSON with data, state and an event out.
BENCHMARK_CAPTURE(BM_SmallCall, json_engine, "json_engine",
                  R"({"localAddress":"127.0.0.1:6379","abi":1,"data":"UElORw0K","state":{"calls":3},)"
                  R"("persona":{"identity":"5f2b","hostname":"nas"},"kind":"data"})")
    ->Unit(benchmark::kMicrosecond);

// Interpretation speed in the runtime's slices: 9 instructions per counted step.
void BM_Interpret(benchmark::State& state) {
  auto host = NewRuntime({}, kLimits);
  EngineInstance instance = Start(*host, ModuleBytes("count"));
  const auto steps = static_cast<uint32_t>(state.range(0));
  const std::string input = Count(steps);
  for (auto _ : state) {
    auto out = CallWithLimit({}, instance, milliseconds(kLimits.callTimeoutMs), input);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
  }
  state.counters["instructions_per_s"] =
      benchmark::Counter(9.0 * steps * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Interpret)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// A call that would run for minutes, given a limit of 20 ms: how long after the limit it stops.
void BM_DeadlineOvershoot(benchmark::State& state) {
  const std::string bytes = ModuleBytes("count");
  const auto limit = milliseconds(20);
  double overshoot_us = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto host = NewRuntime({}, kLimits);
    EngineInstance instance = Start(*host, bytes);
    state.ResumeTiming();
    const auto start = Clock::now();
    auto out = CallWithLimit({}, instance, limit, Count(0xffffffff));
    const auto took = Clock::now() - start;
    if (out) {
      state.SkipWithError("the call was not stopped");
      return;
    }
    overshoot_us += std::chrono::duration<double, std::micro>(took - limit).count();
  }
  state.counters["overshoot_us"] = overshoot_us / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DeadlineOvershoot)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace moduleworker

BENCHMARK_MAIN();
