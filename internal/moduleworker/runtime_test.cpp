#include "moduleworker/runtime.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/digest.h"
#include "moduleworker/test_modules.h"

namespace moduleworker {
namespace {

using std::chrono::milliseconds;

// 16 MiB (256 pages) and 200 ms: the smallest memory the engine limits allow.
constexpr RuntimeLimits kLimits{16, 200};

std::string Op(char op, uint32_t arg) {
  std::string s(1, op);
  s.append(reinterpret_cast<const char*>(&arg), sizeof arg);
  return s;
}

std::string Packed(uint32_t address, uint32_t length) {
  const uint64_t v = (static_cast<uint64_t>(address) << 32) | length;
  std::string s = "R";
  s.append(reinterpret_cast<const char*>(&v), sizeof v);
  return s;
}

int32_t Int32(const std::string& bytes) {
  int32_t v = 0;
  EXPECT_EQ(bytes.size(), sizeof v);
  std::memcpy(&v, bytes.data(), std::min(bytes.size(), sizeof v));
  return v;
}

std::string Call(EngineInstance& instance, std::string_view input, Context ctx = {}) {
  auto out = CallWithLimit(ctx, instance, milliseconds(kLimits.callTimeoutMs), input);
  return out ? *out : "error: " + out.error().Message();
}

TEST(Runtime, CompileChecksTheEngineShape) {
  const std::string long_module = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\xc3\xa9";
    return s;
  }();
  const struct {
    const char* module;
    std::string error;
  } cases[] = {
      {"allowed_imports", ""},
      {"import_path_open", "engine requests a prohibited host capability: wasi_snapshot_preview1.path_open"},
      {"import_env", "engine requests a prohibited host capability: env.abort"},
      {"import_long_names", "engine requests a prohibited host capability: " + long_module + "." + std::string(80, 'n')},
      {"imported_memory", "engine memory must be private"},
      {"missing_handle", "engine does not implement ABI 1"},
      {"unexported_memory", "engine does not implement ABI 1"},
      {"handle_signature", "invalid engine function signatures"},
      {"input_ptr_signature", "invalid engine function signatures"},
      {"memory_over_limit", "memory 0 needs 300 pages, more than the limit of 256 pages"},
  };
  for (const auto& c : cases) {
    auto host = NewRuntime({}, kLimits);
    ASSERT_TRUE(host);
    auto engine = host->CompileBytes(TestModule(c.module));
    EXPECT_EQ(engine ? "" : engine.error().Message(), c.error) << c.module;
  }
}

TEST(Runtime, CompileRefusesBytesThatAreNoModule) {
  auto host = NewRuntime({}, kLimits);
  ASSERT_TRUE(host);
  auto engine = host->CompileBytes("\0asm\x01\0\0\0\x7f");
  ASSERT_FALSE(engine);
  EXPECT_TRUE(engine.error().Message().starts_with("invalid module: ")) << engine.error().Message();
}

TEST(Runtime, SameBytesCompileOnce) {
  auto host = NewRuntime({}, kLimits);
  ASSERT_TRUE(host);
  const std::string bytes = TestModule("scripted");
  auto a = host->CompileBytes(bytes);
  auto b = host->CompileBytes(bytes);
  auto other = host->CompileBytes(TestModule("allowed_imports"));
  ASSERT_TRUE(a && b && other);
  EXPECT_TRUE(*a == *b);
  EXPECT_FALSE(*a == *other);
  EXPECT_EQ(a->Key(), base::Sha256Hex(bytes));
}

TEST(Runtime, InitializeRunsOnceAndMemoryPersists) {
  auto engine = StartTestEngine("scripted", kLimits);
  EXPECT_EQ(Int32(Call(engine.instance, "I")), 1);
  EXPECT_EQ(Call(engine.instance, "hello"), "hello");
  EXPECT_EQ(Int32(Call(engine.instance, Op('G', 1))), 3);
  EXPECT_EQ(Int32(Call(engine.instance, Op('G', 0))), 4);
  EXPECT_EQ(Int32(Call(engine.instance, "I")), 1);
}

TEST(Runtime, CountsInstructionsOnlyWhenAsked) {
  auto engine = StartTestEngine("scripted", kLimits);
  EXPECT_EQ(Call(engine.instance, "hello"), "hello");
  EXPECT_EQ(engine.instance.Instructions(), 0u);
  engine.instance.CountInstructions();
  EXPECT_EQ(Call(engine.instance, "hello"), "hello");
  const uint64_t echo = engine.instance.Instructions();
  EXPECT_GT(echo, 0u);
  EXPECT_EQ(Call(engine.instance, "hello"), "hello");
  EXPECT_EQ(engine.instance.Instructions(), 2 * echo) << "the same call counts the same";
  // An early return runs a part of the echo's instructions.
  EXPECT_EQ(Call(engine.instance, Packed(1024, 1)).size(), 1u);
  const uint64_t early = engine.instance.Instructions() - 2 * echo;
  EXPECT_GT(early, 0u);
  EXPECT_LT(early, echo);
}

TEST(Runtime, InstantiationIsBounded) {
  const struct {
    const char* module;
    const char* error;
  } cases[] = {
      {"start_loop", "start section: instance closed: call deadline exceeded"},
      {"initialize_loop", "_initialize: instance closed: call deadline exceeded"},
  };
  for (const auto& c : cases) {
    auto host = NewRuntime({}, {16, 50});
    ASSERT_TRUE(host);
    auto engine = host->CompileBytes(TestModule(c.module));
    ASSERT_TRUE(engine) << engine.error().Message();
    auto instance = host->Instantiate(*engine);
    ASSERT_FALSE(instance) << c.module;
    EXPECT_EQ(instance.error().Message(), c.error);
  }
}

TEST(Runtime, WasiImportWithWrongSignatureFailsInstantiation) {
  auto host = NewRuntime({}, kLimits);
  ASSERT_TRUE(host);
  auto engine = host->CompileBytes(TestModule("wasi_wrong_type"));
  ASSERT_TRUE(engine) << engine.error().Message();
  auto instance = host->Instantiate(*engine);
  ASSERT_FALSE(instance);
  EXPECT_EQ(instance.error().Message(), "import signature mismatch");
}

TEST(Runtime, InputAndOutputBounds) {
  auto engine = StartTestEngine("scripted", kLimits);
  const std::string largest(kMaxEngineInput, 'a');
  EXPECT_EQ(Call(engine.instance, largest), largest);
  EXPECT_EQ(Call(engine.instance, largest + "a"), "error: engine input too large");
  // The engine echoes, so an empty input comes back as an output of length 0.
  EXPECT_EQ(Call(engine.instance, ""), "error: invalid engine output length");
  EXPECT_EQ(Call(engine.instance, Packed(1024, 131072)).size(), 131072u);
  EXPECT_EQ(Call(engine.instance, Packed(1024, 131073)), "error: invalid engine output length");
  // 3 pages of memory: 196,608 bytes.
  EXPECT_EQ(Call(engine.instance, Packed(196608 - 2, 10)), "error: invalid engine output");
  EXPECT_EQ(Call(engine.instance, Packed(0xffffffff, 1)), "error: invalid engine output");
  EXPECT_EQ(Call(engine.instance, Packed(196608 - 1, 1)).size(), 1u);
  // The input buffer moves to the last 5 bytes of memory: 6 bytes no longer fit there.
  EXPECT_EQ(Call(engine.instance, Op('P', 196608 - 5)).size(), 5u);
  EXPECT_EQ(Call(engine.instance, "abcde"), "abcde");
  EXPECT_EQ(Call(engine.instance, "abcdef"), "error: invalid engine memory");
}

TEST(Runtime, TrapsFailTheCallAndLeaveTheInstanceOpen) {
  auto engine = StartTestEngine("scripted", kLimits);
  EXPECT_EQ(Call(engine.instance, "T"), "error: engine execution failed: unreachable executed");
  EXPECT_EQ(Call(engine.instance, "D"), "error: engine execution failed: call stack exhausted");
  EXPECT_EQ(engine.instance.end(), InstanceEnd::kOpen);
  EXPECT_EQ(Call(engine.instance, "still here"), "still here");
}

TEST(Runtime, MemoryGrowthStopsAtTheLimit) {
  // The module declares a maximum of 1000 pages; the limit of 256 pages wins.
  auto engine = StartTestEngine("scripted", kLimits);
  EXPECT_EQ(Int32(Call(engine.instance, Op('G', 253))), 3);
  EXPECT_EQ(Int32(Call(engine.instance, Op('G', 1))), -1);
  EXPECT_EQ(Int32(Call(engine.instance, Op('G', 0xffff))), -1);
  EXPECT_EQ(Int32(Call(engine.instance, Op('G', 0))), 256);
  EXPECT_EQ(Call(engine.instance, "alive"), "alive");
}

TEST(Runtime, LoopingCallStopsAtItsTimeLimitAndClosesTheInstance) {
  auto engine = StartTestEngine("scripted", kLimits);
  const auto start = Clock::now();
  EXPECT_EQ(Call(engine.instance, "L"), "error: engine execution failed: instance closed: call deadline exceeded");
  EXPECT_GE(Clock::now() - start, milliseconds(kLimits.callTimeoutMs));
  EXPECT_EQ(engine.instance.end(), InstanceEnd::kDeadline);
  EXPECT_EQ(Call(engine.instance, "again"), "error: instance closed: call deadline exceeded");
}

TEST(Runtime, SessionContextBoundsCalls) {
  {
    // The session ends before the call's own limit.
    auto engine = StartTestEngine("scripted", kLimits);
    Context session;
    session.deadline = Clock::now() + milliseconds(30);
    auto out = CallWithLimit(session, engine.instance, milliseconds(60'000), "L");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), "engine execution failed: instance closed: call deadline exceeded");
  }
  {
    auto engine = StartTestEngine("scripted", kLimits);
    std::stop_source stop;
    Context session;
    session.stop = stop.get_token();
    std::jthread canceller([&] {
      std::this_thread::sleep_for(milliseconds(20));
      stop.request_stop();
    });
    auto out = CallWithLimit(session, engine.instance, milliseconds(60'000), "L");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), "engine execution failed: instance closed: call cancelled");
    EXPECT_EQ(engine.instance.end(), InstanceEnd::kCancelled);
  }
  {
    // A session that has ended already runs nothing more, not even input_ptr.
    auto engine = StartTestEngine("scripted", kLimits);
    Context ended;
    ended.deadline = Clock::now();
    auto out = CallWithLimit(ended, engine.instance, milliseconds(60'000), "hello");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), "instance closed: call deadline exceeded");
  }
}

TEST(Runtime, CppReactorEngineRuns) {
  auto engine = StartEngine("reactor", BuiltTestModule("reactor"), kLimits);
  EXPECT_EQ(Call(engine.instance, "ping"), "ready 1 ping clock");
  EXPECT_EQ(Call(engine.instance, "pong"), "ready 2 pong clock");
}

TEST(Runtime, ExportedHostFunctionServesAsInputPtr) {
  auto engine = StartTestEngine("reexported_import", kLimits);
  EXPECT_EQ(Call(engine.instance, "hi"), "hi");
}

TEST(Runtime, InstanceOutlivesItsHostHandle) {
  std::optional<EngineInstance> instance;
  {
    auto host = NewRuntime({}, kLimits);
    ASSERT_TRUE(host);
    auto engine = host->CompileBytes(TestModule("scripted"));
    ASSERT_TRUE(engine);
    auto made = host->Instantiate(*engine);
    ASSERT_TRUE(made);
    instance.emplace(std::move(*made));
  }
  EXPECT_EQ(Call(*instance, "later"), "later");
}

// The scripted engine's 3 pages of memory hold bytes in three of the system's pages: its
// counter at 0 and first input at 1024, an input left at 140000 and the inputs at 70000.
TEST(Runtime, ZeroPagesGoBackAndTheEngineSeesTheSameMemory) {
  auto engine = StartTestEngine("scripted", kLimits);
  EXPECT_EQ(Call(engine.instance, Op('P', 140000)), Op('P', 140000));
  EXPECT_EQ(Call(engine.instance, Op('P', 70000)), Op('P', 70000));
  EXPECT_EQ(Call(engine.instance, "marker"), "marker");

  const uint64_t memory = 3 * 65536, page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t released = engine.instance.ReleaseZeroPages();
  EXPECT_EQ(released % page, 0u);
  // All but the pages with bytes, and the part pages at either end of the interpreter's block.
  EXPECT_GE(released, memory - 5 * page);
  EXPECT_LE(released, memory - 3 * page);

  EXPECT_EQ(Call(engine.instance, Packed(1024, 5)), Op('P', 140000));
  EXPECT_EQ(Call(engine.instance, Packed(140000, 5)), Op('P', 70000));
  EXPECT_EQ(Call(engine.instance, Packed(100000, 64)), std::string(64, '\0'));
  EXPECT_EQ(Int32(Call(engine.instance, "I")), 1);
  // A page given back takes writes again.
  EXPECT_EQ(Call(engine.instance, Op('P', 180000)), Op('P', 180000));
  EXPECT_EQ(Call(engine.instance, "written after release"), "written after release");
  // The reading call's own 9 bytes go where the buffer is, over the first 9 written.
  EXPECT_EQ(Call(engine.instance, Packed(180009, 12)), "fter release");
  EXPECT_EQ(engine.instance.ReleaseZeroPages(), released - page);
}

TEST(Runtime, RefusesLimitsItCannotApply) {
  EXPECT_FALSE(NewRuntime({}, {0, 2000}));
  EXPECT_FALSE(NewRuntime({}, {4097, 2000}));
  EXPECT_FALSE(NewRuntime({}, {64, 0}));
}

}  // namespace
}  // namespace moduleworker
