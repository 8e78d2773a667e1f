// Client bytes of any shape against the AFP decoy, after an opened session when the first byte
// asks for it, in two calls cut at the first byte's offset so that state carries over.
#include <cstddef>
#include <cstdint>
#include <string>

#include "afp/server.h"
#include "testkit/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  sdk::Input in;
  in.kind = sdk::kCallData;
  if (data[0] & 1) in.persona = {{"authentication", "configured"}, {"username", "u"}, {"password", "p"}};
  if (data[0] & 2) {
    in.data = std::string("\x00\x04\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16);
    in.state = afp::Step(in).state;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  testkit::TwoCalls(afp::Step, in, bytes, data[0] % (bytes.size() + 1));
  return 0;
}
