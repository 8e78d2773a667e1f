#include "engineipc/messages.h"

#include <fmt/format.h>

namespace engineipc {
namespace {

struct EndRow {
  const char* reason;
  const char* detection;
  const char* kind;
  const char* summary;  // {} stands for "HTTP" or "protocol"
  const char* evidence;
};

constexpr EndRow kEnds[] = {
    {kEndIdle, "service.connection", "connection", "Connected to a shared decoy port without sending a request",
     "No application bytes arrived before the connection closed or the routing deadline. No request path was "
     "observed."},
    {kEndDisabled, "service.probe", "request", "Requested a disabled decoy on a shared port",
     "A specific route matched a disabled decoy. It was not redirected to another module."},
    {kEndMalformed, "protocol.unsupported", "protocol-error", "Sent malformed or oversized {} input to a shared decoy port",
     "The request could not be routed within the supported framing and input limits."},
    {kEndUnmatched, "service.probe", "request", "Sent data with no matching decoy protocol",
     "No enabled signature or configured fallback matched. The connection was closed without choosing an unrelated "
     "protocol."},
    {kEndIncomplete, "service.probe", "request", "Sent an incomplete {} request to a shared decoy port",
     "The connection ended or the routing deadline elapsed before enough input arrived to select a decoy. No complete "
     "request was handled."},
    {kEndTLSHandshake, "service.probe", "request", "Connected to a TLS decoy without completing TLS negotiation",
     "TLS negotiation did not complete. No decrypted application request or HTTP path was available."},
};

}  // namespace

base::Result<sdk::Event> SessionEnd::Event(bool http) const {
  if (received < 0 || received > kMaxRoutingBytes) return base::Fail("invalid routing byte count");
  if (reason == kEndIdle && received != 0) return base::Fail("invalid idle observation");
  for (const EndRow& row : kEnds) {
    if (reason != row.reason) continue;
    const std::string summary = fmt::format(fmt::runtime(row.summary), http ? "HTTP" : "protocol");
    std::string evidence = row.evidence;
    if (reason != kEndTLSHandshake) evidence += fmt::format("\nApplication bytes inspected: {}", received);
    return sdk::NewEvent(row.detection, row.kind, summary, evidence);
  }
  return base::Fail("unknown session end reason");
}

}  // namespace engineipc
