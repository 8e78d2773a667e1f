// libFuzzer target of the Redis engine: arbitrary client bytes, cut into calls at each "\xff\xfe",
// with the state of one call handed to the next as the worker does. The first byte picks the
// persona's authentication and whether the first piece stands in for a forged state.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "redis/engine.h"
#include "sdk/json.h"
#include "testkit/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  sdk::Input in;
  in.kind = sdk::kCallData;
  if (bytes[0] & 1) in.persona = {{"authentication", "configured"}, {"username", "u"}, {"password", "p"}};
  bool forged_state = bytes[0] & 2;
  for (int calls = 0; calls < 16 && !rest.empty(); ++calls) {
    const size_t cut = rest.find("\xff\xfe");
    const std::string_view piece = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 2);
    if (forged_state) {
      // A worker hands back only JSON: a piece that is none arrives as a text.
      if (!sdk::json::Decode(piece, in.state)) in.state = sdk::RawJSON(sdk::json::Encode(std::string(piece)));
      forged_state = false;
      continue;
    }
    in.data = sdk::Bytes(piece);
    const sdk::Output out = testkit::fuzz::CheckedCall(redis::Step, in);
    testkit::fuzz::Require(out.frames.empty() && !out.passive && out.simulation.empty());
    if (out.close) break;
    in.state = out.state;
  }
  return 0;
}
