// Client bytes of any shape against the camera decoy, in two calls cut at the first byte's
// offset; the first byte's low bit starts from a signed-in session with an unknown key.
#include <cstddef>
#include <cstdint>
#include <string>

#include "reolink/camera.h"
#include "testkit/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  sdk::Input in;
  in.kind = sdk::kCallData;
  if (data[0] & 1) in.state = R"({"buffer":"","nonce":"0011223344556677","auth":true,"encryptionUnknown":true})";
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  testkit::TwoCalls(reolink::Step, in, bytes, data[0] % (bytes.size() + 1));
  return 0;
}
