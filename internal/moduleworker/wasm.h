// The interpreter underneath the engine runtime: reading modules, instantiating them with the
// WASI host functions and running their functions in bounded slices.
//
// wabt's interpreter headers compile only as C++17, so this header is the one door to them. It
// names no wabt type and compiles as C++17 and as C++23; wasm.cpp and wasi.cpp, built as C++17,
// are the only files that include wabt. Nothing here locks: the caller serialises every use of a
// WasmStore and of everything read or instantiated in it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace moduleworker::wasm {

using Clock = std::chrono::steady_clock;

// When a run has to stop: at the deadline, or once `cancelled` answers true. Both are checked
// between slices of instructions and while a host function waits.
struct Bound {
  Clock::time_point deadline = Clock::time_point::max();
  std::function<bool()> cancelled;
};

// The fixed configuration every engine is instantiated with.
struct ModuleConfig {
  // Run once after instantiation when the module exports a function of that name; "_start" is
  // never run.
  std::vector<std::string> start_functions;
  int64_t realtime_resolution_ns = 0;
  int64_t monotonic_resolution_ns = 0;
};
const ModuleConfig& EngineModuleConfig();

// The names of the WASI preview 1 functions the host provides under kWasiModule.
const std::vector<std::string>& WasiFunctionNames();
inline constexpr std::string_view kWasiModule = "wasi_snapshot_preview1";

enum class ExternKind { kFunc, kTable, kMemory, kGlobal, kTag };

struct Import {
  std::string module;
  std::string name;
  ExternKind kind = ExternKind::kFunc;
};

// For functions, params and results hold the value types' names ("i32", "i64", ...).
struct Export {
  std::string name;
  ExternKind kind = ExternKind::kFunc;
  std::vector<std::string> params;
  std::vector<std::string> results;
};

// Why an instance takes no more calls.
enum class End {
  kOpen,
  kDeadline,   // a run reached its deadline
  kCancelled,  // a run's cancellation fired
  kExit,       // the engine called proc_exit
  kFault,      // the host ran out of memory inside the interpreter
};

class WasmModule;
class WasmInstance;

// One interpreter store: every module read and instantiated in it shares its object heap.
class WasmStore {
 public:
  // Every memory a module defines is capped at max_pages pages of 64 KiB.
  explicit WasmStore(uint32_t max_pages);
  ~WasmStore();
  WasmStore(const WasmStore&) = delete;
  WasmStore& operator=(const WasmStore&) = delete;

  // Decodes and validates a binary module. A memory whose minimum exceeds the cap is refused;
  // a larger or missing maximum is lowered to the cap, so growing past it fails inside the
  // engine (memory.grow gives -1). On failure returns null and sets error.
  std::shared_ptr<WasmModule> Read(std::string_view bytes, std::string& error);

  // Links the imports to the host's WASI functions, instantiates, then runs the module's start
  // section and the configured start functions within bound. On failure returns null and sets
  // error.
  std::unique_ptr<WasmInstance> Instantiate(const std::shared_ptr<WasmModule>& module, const Bound& bound,
                                        std::string& error);

 private:
  friend class WasmInstance;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class WasmModule {
 public:
  ~WasmModule();
  const std::vector<Import>& Imports() const;
  const std::vector<Export>& Exports() const;

 private:
  friend class WasmStore;
  friend class WasmInstance;
  struct Impl;
  WasmModule();
  std::unique_ptr<Impl> impl_;
};

class WasmInstance {
 public:
  ~WasmInstance();

  // Calls the exported function `name` with integer arguments (each taken as the parameter's
  // i32 or i64) and returns its integer results. Fails with the trap's text, or when the
  // instance has ended (deadline, cancellation, exit, host fault); reaching the deadline or the
  // cancellation ends the instance for good. Traps leave it open.
  bool Call(std::string_view name, const std::vector<uint64_t>& args, const Bound& bound,
            std::vector<uint64_t>& results, std::string& error);

  // Copies bytes into or out of the exported memory "memory"; false when the range lies
  // outside it.
  bool Write(uint64_t offset, std::string_view bytes);
  bool Read(uint64_t offset, uint64_t length, std::string& out) const;

  // Gives back to the system every whole page of the instance's memories that holds only
  // zeros; such a page reads as zeros again when next touched, so what the engine sees stays
  // the same. A fork made afterwards then neither copies the page's entry nor copies the page
  // on its first write. Returns the bytes given back.
  uint64_t ReleaseZeroPages();

  // From now on every instruction the interpreter runs in this instance is stepped singly and
  // counted: a deterministic measure of a call's work, unlike its time, at some cost in speed.
  void CountInstructions();
  // Instructions run since CountInstructions (0 before it).
  uint64_t Instructions() const;

  End EndReason() const;
  // "instance closed: <reason>" once ended.
  const std::string& EndText() const;

 private:
  friend class WasmStore;
  struct Impl;
  WasmInstance();
  std::unique_ptr<Impl> impl_;
};

}  // namespace moduleworker::wasm
