// libFuzzer target of the Redis engine: arbitrary client bytes, cut into calls at each "\xff\xfe",
// with the state of one call handed to the next as the worker does. The first byte picks the
// persona's authentication and whether the first piece stands in for a forged state. Every
// output must keep the engine output rules.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "redis/engine.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool LowerName(std::string_view s) {
  if (s.empty() || s.size() > 64 || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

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
      in.state = sdk::RawJSON(std::string(piece));
      forged_state = false;
      continue;
    }
    in.data = sdk::Bytes(piece);
    const sdk::Output out = redis::Process(in);
    Check(out.data.size() <= 65536 && out.state.size() <= 65536 && out.events.size() <= 32);
    Check(out.frames.empty() && !out.passive && out.simulation.empty());
    for (const sdk::Event& e : out.events) {
      Check(LowerName(e.kind) && !e.summary.empty() && e.summary.size() <= 512 && e.evidence.size() <= 32768);
      Check(!e.severity.empty());
    }
    if (out.close) break;
    in.state = out.state;
  }
  return 0;
}
