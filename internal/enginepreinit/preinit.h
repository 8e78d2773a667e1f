// Engine modules pre-initialized at build time. A reactor's `_initialize` runs the C library's
// start-up and every static constructor, and each worker would pay for it again. PreInitialize
// runs it once in the interpreter and writes a module that starts where it ended: its linear
// memory as data segments, its mutable globals at their values, its memory minimum raised to
// the size reached, and an `_initialize` that does nothing. Types, imports, exports, the table,
// its elements and all other code stay as they were. The worker still calls `_initialize`, and
// the C library's reactor start-up does not guard against a second call (it would run every
// constructor again over the state they built), so the new one must do nothing.
//
// A module whose initialization calls any import is left as it is: a snapshot would freeze what
// the host answered (random bytes, the clock) into every worker of every install.
//
// wabt's headers compile only as C++17; this header names none of their types, and compiles as
// C++17 and as C++23.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace enginepreinit {

struct Outcome {
  // False: the module is unchanged, for the reason in `reason`.
  bool preinitialized = false;
  std::string reason;
  std::string module;  // the module to ship: the new one, or the input itself

  // When pre-initialized: memory pages before and after, the data written and the globals set.
  uint64_t pages_before = 0;
  uint64_t pages_after = 0;
  uint64_t data_bytes = 0;
  uint64_t data_segments = 0;
  uint64_t globals_set = 0;
};

// Reads, runs and rewrites one module. Fails (false, with error set) when the module is invalid
// or its initialization traps: such a module would fail in every worker too.
bool PreInitialize(std::string_view wasm, Outcome& out, std::string& error);

}  // namespace enginepreinit
