// Bytes of any shape as an SSDP datagram and, split at the first byte's offset, as two calls of
// one TCP session, so that the state must carry over, and as two connections of one client whose
// port mappings the service keeps, so that the table must carry over.
#include <cstddef>
#include <cstdint>

#include "testkit/fuzz.h"
#include "upnp/actions.h"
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

  const size_t cut = data[0] % (bytes.size() + 1);
  testkit::TwoCalls(upnp::Step, in, bytes, cut);

  in.kind = sdk::kCallData;
  in.simulationVersion = 1;
  for (const std::string_view part : {std::string_view(bytes).substr(0, cut), std::string_view(bytes).substr(cut)}) {
    in.data = std::string(part);
    const sdk::Output out = testkit::fuzz::CheckedCall(upnp::Step, in);
    if (out.simulation.empty()) continue;
    upnp::Mappings table;
    testkit::fuzz::Require(out.simulation.size() <= upnp::kMaxTableBytes && upnp::DecodeTable(out.simulation, table));
    in.simulation = out.simulation;
  }
  return 0;
}
