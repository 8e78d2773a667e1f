// Taking the configuration in force, which the service does on every accepted connection, every
// datagram, every recorded event and every status call: the JSON round trip it once made for a
// private copy, a plain copy, and the shared snapshot that `Config` hands out now; with one
// thread, and with eight taking it at once as a busy service does. `SnapshotConfig`, the API's
// view with statuses and masked secrets, makes one plain copy on top of the snapshot.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/json.h"
#include "core/service/service.h"

namespace {

core::Service* service = nullptr;

void BM_TakeConfigJsonRoundTrip(benchmark::State& state) {
  const auto live = service->Config();
  for (auto _ : state) {
    core::Config copy;
    (void)base::json::Decode(base::json::Encode(*live), copy);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_TakeConfigJsonRoundTrip)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8);

void BM_TakeConfigPlainCopy(benchmark::State& state) {
  const auto live = service->Config();
  for (auto _ : state) {
    core::Config copy = *live;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_TakeConfigPlainCopy)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8);

void BM_TakeConfigSnapshot(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(service->Config());
}
BENCHMARK(BM_TakeConfigSnapshot)->Threads(1)->Threads(8);

void BM_SnapshotConfigView(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(service->SnapshotConfig());
}
BENCHMARK(BM_SnapshotConfigView)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8);

}  // namespace

int main(int argc, char** argv) {
  setenv("VELLASTONE_DISABLE_UPDATE_CHECKS", "1", 1);
  char tmpl[] = "/tmp/vs-service-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  int status = 1;
  {
    auto store = core::OpenStore(dir);
    auto built = store ? core::Service::NewServiceWithEngineWorker(**store, VS_WORKER)
                       : base::Result<std::unique_ptr<core::Service>>(std::unexpected(store.error()));
    if (!built) {
      std::fprintf(stderr, "service_bench: %s\n", built.error().Message().c_str());
    } else {
      service = built->get();
      std::fprintf(stderr, "configuration: %zu modules, %zu bytes of JSON\n", service->Config()->modules.size(),
                   base::json::Encode(*service->Config()).size());
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      (*built)->Close();
      status = 0;
    }
  }
  std::filesystem::remove_all(dir);
  return status;
}
