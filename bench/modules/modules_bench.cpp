// Start-time costs of the built-in engines and profiles: unpacking every carried engine into a
// fresh data directory, verifying installed ones at a later start, and merging the built-in
// profiles into an up-to-date stored configuration.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "core/modules/bundled.h"
#include "core/modules/profiles.h"

namespace {

namespace fs = std::filesystem;

std::string TempDir() {
  char tmpl[] = "/tmp/vs-modules-bench-XXXXXX";
  return mkdtemp(tmpl);
}

void BM_InstallBundledEnginesFresh(benchmark::State& state) {
  const std::string dir = TempDir();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir + "/bundled");
    state.ResumeTiming();
    if (!core::InstallBundledEngines(dir)) state.SkipWithError("install failed");
  }
  int64_t bytes = 0;
  for (const auto& [name, e] : *core::BundledEngineList()) bytes += e.size;
  state.counters["engines"] = static_cast<double>(core::BundledEngineList()->size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  fs::remove_all(dir);
}
BENCHMARK(BM_InstallBundledEnginesFresh)->Unit(benchmark::kMillisecond);

void BM_VerifyInstalledEngines(benchmark::State& state) {
  const std::string dir = TempDir();
  (void)core::InstallBundledEngines(dir);
  for (auto _ : state) {
    if (!core::InstallBundledEngines(dir)) state.SkipWithError("verify failed");
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_VerifyInstalledEngines)->Unit(benchmark::kMillisecond);

void BM_AddBundledProfilesUnchanged(benchmark::State& state) {
  const std::string dir = TempDir();
  {
    auto store = core::OpenStore(dir);
    (void)core::AddBundledProfiles(**store);
    for (auto _ : state) {
      if (!core::AddBundledProfiles(**store)) state.SkipWithError("merge failed");
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_AddBundledProfilesUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace
