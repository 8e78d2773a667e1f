// Bytes of any shape as an SSDP datagram and, split at the first byte's offset, as two calls of
// one TCP session; the Output must always encode and the state must carry over.
#include <cstddef>
#include <cstdint>

#include "sdk/json.h"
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
  (void)sdk::json::Encode(upnp::Step(in));

  const size_t cut = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
  in.kind = sdk::kCallData;
  in.data = bytes.substr(0, cut);
  sdk::Output out = upnp::Step(in);
  if (!out.close) {
    in.state = out.state;
    in.data = bytes.substr(cut);
    out = upnp::Step(in);
  }
  (void)sdk::json::Encode(out);
  return 0;
}
