#include "sdk/engine.h"

#include <algorithm>
#include <cstring>

#include "sdk/front.h"
#include "sdk/json.h"
#include "sdk/json_stream.h"
#include "sdk/text.h"

namespace sdk {
namespace {

alignas(16) char input_buffer[kCallBufferSize];
alignas(16) char output_buffer[kCallBufferSize];

// The events past the first keep of the engine's own go, and the refusal that says so ends the list.
void Cut(std::vector<Event>& events, size_t keep, size_t gathered, std::string_view limit) {
  events.resize(keep);
  events.push_back(RefusalEvent(
      Cat({limit, " limit exceeded; ", std::to_string(gathered - keep), " of ", std::to_string(gathered), " events cut"})));
}

// The Output's JSON, or nullopt when even without events it overflows the output buffer. The
// worker refuses an Output over the event limit whole, and an Output that overflows the buffer
// never reaches it; either way the record of everything the call saw would be lost. An engine
// that gathers more, such as one whose commands came pipelined in one write, or whose evidence
// grows past the buffer once escaped, keeps its first events instead and says how many it cut.
std::optional<std::string> Encode(Output& out) {
  const size_t gathered = out.events.size();
  size_t keep = gathered;
  if (gathered > kMaxOutputEvents) Cut(out.events, keep = kMaxOutputEvents - 1, gathered, "event");
  std::string text = json::Encode(out);
  while (text.size() > kCallBufferSize && keep > 0) {
    // The last events free what is over, each with its comma.
    for (size_t over = text.size() - kCallBufferSize; keep > 0 && over > 0; --keep) {
      over -= std::min(over, json::Encode(out.events[keep - 1]).size() + 1);
    }
    Cut(out.events, keep, gathered, "output size");
    text = json::Encode(out);
  }
  if (text.size() > kCallBufferSize) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> RunCall(std::string_view input, Step step) {
  if (input.size() > kCallBufferSize) return std::nullopt;
  Input in;
  if (!json::DecodeStream(input, in)) return std::nullopt;
  Output out = step(in);
  return Encode(out);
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
