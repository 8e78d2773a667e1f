// Costs on the service's hot paths: masking an event text, checking and copying the default
// configuration, and looking up a MAC vendor.
#include <benchmark/benchmark.h>

#include "core/config/redact.h"
#include "core/config/validate.h"
#include "core/network/network.h"

namespace {

std::string EventText(size_t size) {
  const std::string line =
      "GET /login?user=admin&password=hunter2 HTTP/1.1\r\nAuthorization: Basic YWRtaW46aHVudGVyMg==\r\n"
      "Cookie: sid=abc; theme=dark\r\nReferer: rtsp://admin:12345@192.168.1.10/stream <password>x</password>\r\n";
  std::string s;
  while (s.size() < size) s += line;
  s.resize(size);
  return s;
}

void BM_RedactEventText(benchmark::State& state) {
  const std::string text = EventText(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(core::Redact(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RedactEventText)->Arg(512)->Arg(32768)->Arg(1 << 20);

void BM_DefaultConfig(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(core::DefaultConfig());
}
BENCHMARK(BM_DefaultConfig);

void BM_ValidateDefaultConfig(benchmark::State& state) {
  const core::Config cfg = core::DefaultConfig();
  for (auto _ : state) benchmark::DoNotOptimize(core::ValidateConfig(cfg));
}
BENCHMARK(BM_ValidateDefaultConfig);

void BM_LoadVendors(benchmark::State& state) {
  for (auto _ : state) core::LoadVendors(core::BuiltinVendorList());
}
BENCHMARK(BM_LoadVendors)->Unit(benchmark::kMillisecond);

void BM_LookupVendor(benchmark::State& state) {
  core::LoadVendors(core::BuiltinVendorList());
  for (auto _ : state) benchmark::DoNotOptimize(core::LookupMacVendor("00:00:0c:12:34:56"));
}
BENCHMARK(BM_LookupVendor);

}  // namespace
