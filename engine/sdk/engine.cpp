#include "sdk/engine.h"

#include <cstring>

#include "sdk/front.h"
#include "sdk/json.h"
#include "sdk/json_stream.h"

namespace sdk {
namespace {

alignas(16) char input_buffer[kCallBufferSize];
alignas(16) char output_buffer[kCallBufferSize];

// The worker refuses an Output over the event limit whole, and with it the record of everything
// the call saw; an engine that gathers more, such as one whose commands came pipelined in one
// write, keeps its first events and says what was cut.
void KeepEventLimit(std::vector<Event>& events) {
  if (events.size() <= kMaxOutputEvents) return;
  const size_t cut = events.size() - (kMaxOutputEvents - 1);
  const std::string evidence =
      "event limit exceeded; " + std::to_string(cut) + " of " + std::to_string(events.size()) + " events cut";
  events.resize(kMaxOutputEvents - 1);
  events.push_back(RefusalEvent(evidence));
}

}  // namespace

std::optional<std::string> RunCall(std::string_view input, Step step) {
  if (input.size() > kCallBufferSize) return std::nullopt;
  Input in;
  if (!json::DecodeStream(input, in)) return std::nullopt;
  Output result = step(in);
  KeepEventLimit(result.events);
  std::string out = json::Encode(result);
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
