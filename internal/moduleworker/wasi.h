// The WASI preview 1 host functions offered to engines. Private to the interpreter's C++17
// translation units (it includes wabt).
#pragma once

#include <cstdint>
#include <string_view>

#include "moduleworker/wasm.h"
#include "wabt/interp/interp.h"

namespace moduleworker::wasm {

// What the host functions of one instance share.
struct WasiState {
  // The instance's exported memory; null until instantiation has found it.
  wabt::interp::Memory* memory = nullptr;
  // The bound of the run in progress; a waiting poll_oneoff stops at it.
  const Bound* bound = nullptr;
  // Set, together with a trap, by proc_exit and by a wait that ran into the bound.
  End requested = End::kOpen;
  uint32_t exit_code = 0;
  // Standard input, output and error, until the engine closes them.
  bool open[3] = {true, true, true};
};

// The host function `name` for one instance, or null when the host has none of that name.
wabt::interp::HostFunc::Ptr NewWasiFunction(wabt::interp::Store& store, std::string_view name,
                                            WasiState& state);

}  // namespace moduleworker::wasm
