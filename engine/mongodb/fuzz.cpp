// Client bytes of any shape against the document database decoy, in two calls cut at the first
// byte's offset; the first byte also picks observed or configured sign-in.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mongodb/server.h"
#include "testkit/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  sdk::Input in;
  in.kind = sdk::kCallData;
  if (data[0] & 1) in.persona = {{"authentication", "configured"}, {"username", "u"}, {"password", "p"}};
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  testkit::TwoCalls(mongodb::Step, in, bytes, data[0] % (bytes.size() + 1));
  return 0;
}
