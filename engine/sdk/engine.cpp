#include "sdk/engine.h"

#include <cstring>

#include "sdk/json.h"
#include "sdk/json_stream.h"

namespace sdk {
namespace {

alignas(16) char input_buffer[kCallBufferSize];
alignas(16) char output_buffer[kCallBufferSize];

}  // namespace

std::optional<std::string> RunCall(std::string_view input, Step step) {
  if (input.size() > kCallBufferSize) return std::nullopt;
  Input in;
  if (!json::DecodeStream(input, in)) return std::nullopt;
  std::string out = json::Encode(step(in));
  if (out.size() > kCallBufferSize) return std::nullopt;
  return out;
}

char* InputBuffer() { return input_buffer; }

const char* OutputBuffer() { return output_buffer; }

uint64_t HandleCall(uint32_t length, Step step) {
  if (length > kCallBufferSize) return 0;
  const std::optional<std::string> out = RunCall(std::string_view(input_buffer, length), step);
  if (!out) return 0;
  std::memcpy(output_buffer, out->data(), out->size());
  return static_cast<uint64_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(output_buffer))) << 32 | out->size();
}

}  // namespace sdk
