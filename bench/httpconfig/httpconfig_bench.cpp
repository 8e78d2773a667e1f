// One request through the default pack natively: parsing the pack, and answering requests of
// growing size (the same work the engine does for every request, inside the interpreter).
#include <benchmark/benchmark.h>

#include "httpconfig/httpconfig.h"
#include "regexp/regexp.h"

namespace {

class BenchDevice : public httpconfig::Device {
 public:
  bool AcceptsBasicCredentials(std::string_view) const override { return false; }
  std::string OnvifAnswer(std::string_view) const override { return "<Envelope/>"; }
  std::string PersonaValue(std::string_view, std::string_view fallback) const override { return std::string(fallback); }
  std::string DeviceSerial() const override { return "0000000000000000"; }
};

void ParseDefaultPack(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(httpconfig::Parse(httpconfig::DefaultPackText()));
}
BENCHMARK(ParseDefaultPack);

void CompileDefaultExpressions(benchmark::State& state) {
  const auto pack = httpconfig::Parse(httpconfig::DefaultPackText());
  for (auto _ : state) {
    for (const auto& d : pack->detections) benchmark::DoNotOptimize(regexp::Regexp::Compile(d.match.input_regex));
  }
}
BENCHMARK(CompileDefaultExpressions);

void ApplyDefaultPack(benchmark::State& state) {
  httpconfig::Request request{"POST", "/cgi-bin/luci/admin?page=status", {}, ""};
  request.headers = {{"content-type", "application/x-www-form-urlencoded"}, {"host", "192.0.2.1"},
                     {"user-agent", "Mozilla/5.0 (X11; Linux x86_64)"}};
  while (request.body.size() < static_cast<size_t>(state.range(0))) request.body += "field=value+with+words%21&";
  const httpconfig::Event base{"access.interaction", "administration", "Submitted an administrative request",
                               "POST " + request.target, "medium"};
  const BenchDevice device;
  for (auto _ : state) benchmark::DoNotOptimize(httpconfig::Apply({}, request, base, device));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(ApplyDefaultPack)->Arg(0)->Arg(4 << 10)->Arg(40 << 10);

}  // namespace

BENCHMARK_MAIN();
