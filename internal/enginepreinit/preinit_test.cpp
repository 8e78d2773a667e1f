#include "enginepreinit/preinit.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/process.h"
#include "moduleworker/wasm.h"

namespace enginepreinit {
namespace {

namespace fs = std::filesystem;
namespace wasm = moduleworker::wasm;

std::string Module(const std::string& name) {
  auto bytes = base::ReadFileLimited(std::string(VS_PREINIT_MODULES) + "/" + name + ".wasm", 1 << 20, "too large");
  EXPECT_TRUE(bytes) << name;
  return bytes ? *bytes : std::string();
}

// A module instantiated the way a worker does it: the real WASI functions, _initialize run.
struct Engine {
  wasm::WasmStore store{64};
  std::unique_ptr<wasm::WasmInstance> instance;

  explicit Engine(const std::string& bytes) {
    std::string error;
    auto module = store.Read(bytes, error);
    EXPECT_NE(module, nullptr) << error;
    if (module) instance = store.Instantiate(module, {}, error);
    EXPECT_NE(instance, nullptr) << error;
  }

  uint64_t Call(const std::string& name, const std::vector<uint64_t>& args = {}) {
    std::vector<uint64_t> results;
    std::string error;
    if (instance == nullptr || !instance->Call(name, args, {}, results, error)) {
      ADD_FAILURE() << name << ": " << error;
      return 0;
    }
    return results.empty() ? 0 : results[0];
  }

  // What the constructor computed and what the module's shape allows, as one row of figures.
  std::vector<uint64_t> Observe() {
    return {Call("counter"),      Call("sum"),          Call("entry", {0}),    Call("entry", {999}),
            Call("byte", {2048}), Call("byte", {2049}), Call("pages"),         Call("sp"),
            Call("apply", {0, 21}), Call("apply", {1, 21}), Call("now")};
  }
};

TEST(PreInitialize, KeepsWhatTheConstructorComputedAndRunsNothingAfter) {
  const std::string original = Module("ctor");
  Outcome out;
  std::string error;
  ASSERT_TRUE(PreInitialize(original, out, error)) << error;
  ASSERT_TRUE(out.preinitialized) << out.reason;
  EXPECT_EQ(out.pages_before, 1u);
  EXPECT_EQ(out.pages_after, 3u);
  EXPECT_EQ(out.globals_set, 2u);  // the stack pointer and the sum; the constant stays
  // The table entries lie 64 bytes apart: far enough for zero gaps to split them.
  EXPECT_GT(out.data_segments, 100u);

  Engine before(original), after(out.module);
  const std::vector<uint64_t> seen = before.Observe();
  EXPECT_EQ(seen[0], 1u);
  EXPECT_EQ(seen[1], 332840500u);  // the sum of i*i+7 below 1000
  EXPECT_EQ(seen[4], 'j');
  EXPECT_EQ(seen[6], 3u);
  EXPECT_EQ(seen[7], 65536u);
  EXPECT_EQ(after.Observe(), seen);

  // The second _initialize that a worker runs does nothing: the counter stays where it was, and
  // the call runs hardly an instruction, where the original's reruns the constructor.
  before.instance->CountInstructions();
  after.instance->CountInstructions();
  before.Call("_initialize");
  after.Call("_initialize");
  EXPECT_EQ(before.Call("counter"), 2u);
  EXPECT_EQ(after.Call("counter"), 1u);
  EXPECT_GT(before.instance->Instructions(), 10'000u);
  EXPECT_LE(after.instance->Instructions(), 10u);

  // The minimum was raised and the maximum kept: both grow to 16 pages and no further.
  for (Engine* e : {&before, &after}) {
    const uint64_t pages = e->Call("pages");
    EXPECT_EQ(e->Call("grow", {16 - pages}), pages);
    EXPECT_EQ(static_cast<int32_t>(e->Call("grow", {1})), -1);
  }

  // Imports and exports are those of the original.
  std::string read_error;
  wasm::WasmStore store(64);
  auto a = store.Read(original, read_error), b = store.Read(out.module, read_error);
  ASSERT_TRUE(a && b) << read_error;
  ASSERT_EQ(a->Imports().size(), b->Imports().size());
  for (size_t i = 0; i < a->Imports().size(); ++i) EXPECT_EQ(a->Imports()[i].name, b->Imports()[i].name);
  ASSERT_EQ(a->Exports().size(), b->Exports().size());
  for (size_t i = 0; i < a->Exports().size(); ++i) {
    EXPECT_EQ(a->Exports()[i].name, b->Exports()[i].name);
    EXPECT_EQ(a->Exports()[i].params, b->Exports()[i].params);
    EXPECT_EQ(a->Exports()[i].results, b->Exports()[i].results);
  }

  // Pre-initializing the result again finds nothing left to run.
  Outcome again;
  ASSERT_TRUE(PreInitialize(out.module, again, error)) << error;
  EXPECT_FALSE(again.preinitialized);
  EXPECT_EQ(again.reason, "its _initialize does nothing");
  EXPECT_EQ(again.module, out.module);
}

TEST(PreInitialize, LeavesModulesItCannotSnapshotAsTheyAre) {
  struct Case {
    const char* module;
    const char* reason;
  } cases[] = {
      // Host answers (random bytes here, the clock, anything written) would be frozen into
      // every worker.
      {"random", "its _initialize calls wasi_snapshot_preview1.random_get"},
      {"table", "its _initialize changes a table or drops an element segment"},
      {"noinit", "it exports no _initialize function"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    const std::string original = Module(c.module);
    Outcome out;
    std::string error;
    ASSERT_TRUE(PreInitialize(original, out, error)) << error;
    EXPECT_FALSE(out.preinitialized);
    EXPECT_EQ(out.reason, c.reason);
    EXPECT_EQ(out.module, original);
  }
}

TEST(PreInitialize, FailsOnATrapOrAnInvalidModule) {
  Outcome out;
  std::string error;
  EXPECT_FALSE(PreInitialize(Module("trap"), out, error));
  EXPECT_NE(error.find("_initialize traps: unreachable"), std::string::npos) << error;
  EXPECT_FALSE(PreInitialize(std::string("\0asm\1\0\0\0\1", 9), out, error));
  EXPECT_NE(error.find("invalid module"), std::string::npos) << error;
}

// The engine build's modules ship pre-initialized: running the step again finds nothing left.
// A new engine whose initialization needs the host shows up here with the reason.
TEST(PreInitialize, TheBuiltEnginesArePreInitialized) {
  if (!VS_PREINIT_ENGINES) GTEST_SKIP() << "the build leaves engines as linked (VS_PREINIT_ENGINES=OFF)";
  size_t seen = 0;
  for (const auto& entry : fs::recursive_directory_iterator(VS_ENGINE_DIR)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".wasm") continue;
    SCOPED_TRACE(entry.path().string());
    auto bytes = base::ReadFileLimited(entry.path().string(), 16 << 20, "too large");
    ASSERT_TRUE(bytes);
    Outcome out;
    std::string error;
    ASSERT_TRUE(PreInitialize(*bytes, out, error)) << error;
    EXPECT_EQ(out.reason, "its _initialize does nothing");
    ++seen;
  }
  EXPECT_GT(seen, 20u);
}

// The tool as the engine build runs it: a line that says what it did, the module written
// either way, and a failed step for a broken module or one whose initialization hangs.
TEST(PreInitializeTool, WritesTheModuleAndSaysWhatItDid) {
  const fs::path dir = fs::temp_directory_path() / ("vs-preinit-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto run = [&](const std::string& name) {
    auto r = base::RunCommand({VS_PREINIT_TOOL, "-timeout-seconds", "1",
                               std::string(VS_PREINIT_MODULES) + "/" + name + ".wasm", (dir / (name + ".wasm")).string()},
                              std::chrono::seconds(60), 1 << 20, std::nullopt, true);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : base::CommandOutput{};
  };
  auto written = [&](const std::string& name) {
    auto bytes = base::ReadFileLimited((dir / (name + ".wasm")).string(), 1 << 20, "too large");
    return bytes ? *bytes : std::string("missing");
  };

  base::CommandOutput r = run("ctor");
  EXPECT_TRUE(r.status.Success()) << r.out;
  EXPECT_EQ(r.out.rfind("engine-preinit: ctor.wasm: pre-initialized: memory 1 -> 3 pages", 0), 0u) << r.out;
  Outcome out;
  std::string error;
  ASSERT_TRUE(PreInitialize(Module("ctor"), out, error)) << error;
  EXPECT_EQ(written("ctor"), out.module);

  r = run("random");
  EXPECT_TRUE(r.status.Success()) << r.out;
  EXPECT_EQ(r.out, "engine-preinit: random.wasm: left as built: its _initialize calls wasi_snapshot_preview1.random_get\n");
  EXPECT_EQ(written("random"), Module("random"));

  r = run("trap");
  EXPECT_EQ(r.status.code, 1) << r.out;
  EXPECT_NE(r.out.find("_initialize traps"), std::string::npos) << r.out;
  EXPECT_EQ(written("trap"), "missing");

  // A constructor that never returns stops the build instead of hanging it.
  r = run("spin");
  EXPECT_EQ(r.status.code, 1) << r.out;
  EXPECT_NE(r.out.find("initialization ran past the time limit"), std::string::npos) << r.out;
  EXPECT_EQ(written("spin"), "missing");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace enginepreinit
