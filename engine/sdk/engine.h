// The engine side of the call boundary. An engine is one function from Input to Output; the
// exports around it come from one line:
//
//   sdk::Output Step(const sdk::Input& in) { ... }
//   VS_ENGINE_EXPORTS(Step)
//
// `input_ptr` returns the input buffer; `handle(n)` decodes the first n bytes of it as an Input,
// runs the step, writes the Output's JSON into the output buffer and returns its address in the
// high 32 bits and its length in the low 32 bits, or 0 when the input is over 128 KiB or not an
// Input, or the output does not fit. `_initialize` comes from the reactor start files and runs
// the static constructors. Every decoy engine's step begins with sdk::Resume (sdk/front.h), which
// checks the interface version and the session state the same way in every engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/abi.h"

namespace sdk {

using Step = Output (*)(const Input& in);

// One call on JSON text: the Output's JSON, or nullopt where `handle` returns 0. Keys of the
// Input that a newer worker may add are ignored. An Output with more than kMaxOutputEvents events
// keeps the first kMaxOutputEvents - 1 and then the refusal event (sdk/front.h) that says how many
// were cut, "event limit exceeded; 2 of 33 events cut"; one whose JSON would overflow the output
// buffer keeps as many of its first events as fit with that refusal ("output size limit
// exceeded; ..."). Its data, state and close stay as the engine made them.
std::optional<std::string> RunCall(std::string_view input, Step step);

// The two call buffers and the call on them, for the exports. The address in HandleCall's
// result is the output buffer's, cut to 32 bits as a wasm32 address is.
char* InputBuffer();
const char* OutputBuffer();
uint64_t HandleCall(uint32_t length, Step step);

}  // namespace sdk

#if defined(__wasi__)
#define VS_ENGINE_EXPORT(name) extern "C" __attribute__((export_name(name)))
#else
// Native builds of an engine (its tests) reach the same functions by their C names.
#define VS_ENGINE_EXPORT(name) extern "C"
#endif

#define VS_ENGINE_EXPORTS(step)                                                          \
  VS_ENGINE_EXPORT("input_ptr") int32_t vs_engine_input_ptr() {                          \
    return static_cast<int32_t>(reinterpret_cast<uintptr_t>(::sdk::InputBuffer()));     \
  }                                                                                      \
  VS_ENGINE_EXPORT("handle") int64_t vs_engine_handle(int32_t n) {                       \
    return static_cast<int64_t>(::sdk::HandleCall(static_cast<uint32_t>(n), step));     \
  }
