// A pack the service accepts must not fail in the engine: the engines' build of Parse, run in the
// interpreter through the runtime, gives the same answer as the native one for the same bytes.
#include <gtest/gtest.h>

#include <random>

#include "base/file.h"
#include "httpconfig/httpconfig.h"
#include "moduleworker/runtime.h"

namespace {

using namespace moduleworker;

class EngineParse {
 public:
  EngineParse() {
    auto bytes = base::ReadFileLimited(VS_PROBE, 16 << 20, "module too large");
    EXPECT_TRUE(bytes) << bytes.error().Message();
    auto host = NewRuntime({}, {64, 2000});
    EXPECT_TRUE(host);
    auto engine = host->CompileBytes(*bytes);
    EXPECT_TRUE(engine) << engine.error().Message();
    auto instance = host->Instantiate(*engine);
    EXPECT_TRUE(instance) << instance.error().Message();
    instance_.emplace(std::move(*instance));
  }
  std::string operator()(std::string_view pack) {
    auto out = CallWithLimit({}, *instance_, std::chrono::milliseconds(2000), "P" + std::string(pack));
    return out ? *out : "call failed: " + out.error().Message();
  }

 private:
  std::optional<EngineInstance> instance_;
};

std::string NativeParse(std::string_view pack) {
  auto r = httpconfig::Parse(pack);
  return r ? "ok" : "refused:" + r.error();
}

TEST(HTTPRulesEngineBuild, ParsesExactlyAsTheNativeBuild) {
  EngineParse engine;
  const std::string def(httpconfig::DefaultPackText());
  std::vector<std::string> packs = {
      def,
      "",
      "version: 2\nroutes: []\n",
      "version: 1\nroutes:\n  - id: Bad\n",
      "version: 1\nroutes:\n  - id: a\n    device: x\n    match: {pathRegex: '(a'}\n    response: {}\n",
      "version: 1\nroutes:\n  - id: a\n    device: x\n    match: {pathRegex: '(?=a)'}\n    response: {}\n",
      "version: 1\nroutes:\n  - id: a\n    device: x\n    match: {}\n    response: {status: 99}\n",
      std::string(httpconfig::kMaxPackBytes + 1, '#'),
      "version: 1\n" + std::string(40, ' ') + "- broken\n",
  };
  // Damaged copies of the default pack: cut short, a byte changed, a line left out.
  std::mt19937 rng(20261218);
  for (int i = 0; i < 120; ++i) {
    std::string p = def;
    switch (i % 3) {
      case 0: p.resize(rng() % p.size()); break;
      case 1: p[rng() % p.size()] = static_cast<char>(" :-'\"#{}[]|>\nax1"[rng() % 16]); break;
      case 2: {
        const size_t at = p.find('\n', rng() % p.size());
        const size_t end = at == std::string::npos ? std::string::npos : p.find('\n', at + 1);
        if (at != std::string::npos && end != std::string::npos) p.erase(at, end - at);
        break;
      }
    }
    packs.push_back(std::move(p));
  }
  int accepted = 0;
  for (const std::string& p : packs) {
    const std::string native = NativeParse(p);
    EXPECT_EQ(engine(p), native) << "pack of " << p.size() << " bytes";
    accepted += native == "ok";
  }
  EXPECT_GT(accepted, 1) << "the corpus should hold accepted packs besides the default";
  EXPECT_LT(accepted, static_cast<int>(packs.size()) - 10);
}

}  // namespace
