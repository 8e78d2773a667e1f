// Client bytes of any shape against the screen-sharing decoy, from the start of a session or
// from the ready phase after a 3.8 sign-in, as the first byte picks; the input is cut into calls
// at each 0xFF 0x00 pair so that state must carry over.
#include <cstddef>
#include <cstdint>
#include <string>

#include "testkit/fuzz.h"
#include "vnc/server.h"

namespace {

sdk::Output Call(sdk::Input& in, const std::string& data) {
  in.kind = sdk::kCallData;
  in.data = data;
  sdk::Output out = testkit::fuzz::CheckedCall(vnc::Step, in);
  in.state = out.state;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  sdk::Input in;
  const char* modes[] = {"observe", "configured", "none"};
  in.persona["authentication"] = modes[data[0] % 3];
  in.kind = sdk::kCallConnect;
  in.state = vnc::Step(in).state;
  if (data[0] & 4) {
    const bool none = data[0] % 3 == 2;
    Call(in, "RFB 003.008\n");
    Call(in, none ? "\x01" : "\x02");
    if (!none) Call(in, std::string(16, 'x'));
    Call(in, "\x01");
  }
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t cut = bytes.find(std::string("\xff\x00", 2), start);
    if (cut == std::string::npos) cut = bytes.size();
    if (Call(in, bytes.substr(start, cut - start)).close) break;
    start = cut + 2;
  }
  return 0;
}
