// Bytes of any shape as an SSDP datagram and, split at the first byte's offset, as two calls of
// one TCP session, so that the state must carry over.
#include <cstddef>
#include <cstdint>

#include "testkit/fuzz.h"
#include "upnp/gateway.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  sdk::Input in;
  in.persona = {{"hostname", "OpenWrt"}};
  in.localAddress = "127.0.0.1:1900";
  in.endpoints = {{"tcp", 1900}};
  in.kind = sdk::kCallDatagram;
  in.data = bytes;
  const sdk::Output answer = testkit::fuzz::CheckedCall(upnp::Step, in);
  testkit::fuzz::Require(answer.data.size() <= std::min<size_t>(1200, 4 * bytes.size()));

  testkit::TwoCalls(upnp::Step, in, bytes, data[0] % (bytes.size() + 1));
  return 0;
}
