// The engine runtime: the worker's host for decoy engines, WebAssembly modules built as WASI
// preview 1 reactors and run by an interpreter.
//
// An engine follows the engine ABI: it exports the functions input_ptr () -> i32 and
// handle (i32) -> i64 and its memory as "memory", may export _initialize (run once when it is
// instantiated), and imports nothing but allowed WASI preview 1 functions. A call writes the
// input bytes into the engine's memory at input_ptr, calls handle with their length and reads
// the output from the range that handle returns (address in the high 32 bits, length in the
// low 32 bits).
//
// Every run inside an engine is bounded: instantiation by the call time limit, each call by
// its own limit and the session's context. A run that reaches its bound is stopped in the
// middle of its work and its instance is closed for good. Linear memory is capped at
// memoryMiB; an engine that grows past it sees memory.grow fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace moduleworker {

namespace wasm {
class WasmModule;
class WasmInstance;
}  // namespace wasm

using Clock = std::chrono::steady_clock;

// When work for a session has to stop: at `deadline`, or as soon as `stop` is requested.
struct Context {
  Clock::time_point deadline = Clock::time_point::max();
  std::stop_token stop;

  // Ends `timeout` from now, or with this context if that comes first.
  Context WithTimeout(Clock::duration timeout) const;
  bool Done() const;
};

// The effective engine limits the runtime enforces (no zero fields).
struct RuntimeLimits {
  int64_t memoryMiB = 64;
  int64_t callTimeoutMs = 2000;
};

// The engine ABI's bounds on one call: the input written into the engine and the output read
// back.
inline constexpr size_t kMaxEngineInput = 131072;
inline constexpr size_t kMaxEngineOutput = 131072;

// Why an instance takes no more calls.
enum class InstanceEnd {
  kOpen,
  kDeadline,   // a run reached its time limit or the session's deadline
  kCancelled,  // the session's stop was requested during a run
  kExit,       // the engine called proc_exit
  kHostFault,  // the interpreter ran out of host memory
};

struct HostState;

// A checked engine held by its EngineHost. Equal handles are the same compiled engine.
class CompiledEngine {
 public:
  // The lower-case hexadecimal SHA-256 of the engine's bytes.
  const std::string& Key() const { return key_; }
  friend bool operator==(const CompiledEngine& a, const CompiledEngine& b) { return a.module_ == b.module_; }

 private:
  friend class EngineHost;
  CompiledEngine() = default;
  std::shared_ptr<HostState> host_;
  std::shared_ptr<wasm::WasmModule> module_;
  std::string key_;
};

// One instantiated engine. Its memory, and with it the engine's state, lasts from call to call.
// Calls into one instance must not overlap; the worker holds a lock of its own around each.
class EngineInstance {
 public:
  EngineInstance(EngineInstance&&) noexcept;
  EngineInstance& operator=(EngineInstance&&) noexcept;
  ~EngineInstance();

  InstanceEnd end() const;

  // Gives back the pages of the engine's memory that hold only zeros (see
  // wasm::WasmInstance::ReleaseZeroPages): the bytes given back.
  uint64_t ReleaseZeroPages();

  // Counts the interpreter's instructions in this instance from now on (slower; for
  // measurements), and the count so far.
  void CountInstructions();
  uint64_t Instructions() const;

 private:
  friend class EngineHost;
  friend base::Result<std::string> CallWithLimit(const Context& ctx, EngineInstance& instance,
                                                 std::chrono::milliseconds limit, std::string_view input);
  EngineInstance() = default;
  std::shared_ptr<HostState> host_;
  std::unique_ptr<wasm::WasmInstance> instance_;
};

// One runtime and the engines compiled in it. Instances and compiled engines keep what they
// need of it alive, so they may outlive the host handle.
class EngineHost {
 public:
  // Checks and compiles engine bytes, once per distinct bytes: a second compilation of the same
  // bytes returns the first engine. Failures: the interpreter's reading error, a memory
  // minimum above memoryMiB, "engine does not implement ABI 1", "invalid engine function
  // signatures", "engine requests a prohibited host capability: MODULE.NAME" (each name cut to
  // 80 characters), "engine memory must be private".
  base::Result<CompiledEngine> CompileBytes(std::string_view bytes);

  // Instantiates the engine with engineModuleConfig: its start section and then _initialize,
  // if exported, run within callTimeoutMs and the session's context.
  base::Result<EngineInstance> Instantiate(const CompiledEngine& engine);

  const RuntimeLimits& Limits() const;
  const Context& GetContext() const;

 private:
  friend base::Result<EngineHost> NewRuntime(const Context& session, const RuntimeLimits& limits);
  EngineHost() = default;
  std::shared_ptr<HostState> state_;
};

// A runtime under the session's context, with every instance's memory capped at memoryMiB.
base::Result<EngineHost> NewRuntime(const Context& session, const RuntimeLimits& limits);

// One engine call: writes input (at most kMaxEngineInput bytes, else "engine input too large")
// at input_ptr, runs handle, and returns the output bytes. Runs until `limit` has passed or ctx
// ends, whichever comes first. Failures: input_ptr's failure unchanged; "invalid engine memory"
// when the input does not fit at input_ptr; "engine execution failed: %v" when handle traps,
// exits or runs out of time; "invalid engine output length" for a length of 0 or above
// kMaxEngineOutput; "invalid engine output" for a range outside the memory. Decoding the output
// is the caller's.
base::Result<std::string> CallWithLimit(const Context& ctx, EngineInstance& instance, std::chrono::milliseconds limit,
                                        std::string_view input);

}  // namespace moduleworker
