#include "sdk/engine.h"

#include <cstring>

#include "sdk/json.h"

namespace sdk {
namespace {

alignas(16) char input_buffer[kCallBufferSize];
alignas(16) char output_buffer[kCallBufferSize];

// The call on the input text, for either kind of step: f returns the optional Output.
template <class F>
std::optional<std::string> Run(std::string_view input, F&& f) {
  if (input.size() > kCallBufferSize) return std::nullopt;
  Input in;
  if (!json::Decode(input, in, /*strict=*/false)) return std::nullopt;
  const std::optional<Output> result = f(in);
  if (!result) return std::nullopt;
  std::string out = json::Encode(*result);
  if (out.size() > kCallBufferSize) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> RunCall(std::string_view input, Step step) {
  return Run(input, [step](const Input& in) { return std::optional<Output>(step(in)); });
}

std::optional<std::string> RunCall(std::string_view input, CheckedStep step) { return Run(input, step); }

char* InputBuffer() { return input_buffer; }

const char* OutputBuffer() { return output_buffer; }

namespace {

uint64_t Place(const std::optional<std::string>& out) {
  if (!out) return 0;
  std::memcpy(output_buffer, out->data(), out->size());
  return static_cast<uint64_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(output_buffer))) << 32 | out->size();
}

}  // namespace

uint64_t HandleCall(uint32_t length, Step step) {
  if (length > kCallBufferSize) return 0;
  return Place(RunCall(std::string_view(input_buffer, length), step));
}

uint64_t HandleCall(uint32_t length, CheckedStep step) {
  if (length > kCallBufferSize) return 0;
  return Place(RunCall(std::string_view(input_buffer, length), step));
}

}  // namespace sdk
