// The gateway's internet link as its common interface reports it: a subscribed line of the
// decoy's own and the traffic that crossed it since the gateway's boot.
#pragma once

#include <cstdint>

#include "sdk/abi.h"

namespace upnp {

struct WANLink {
  uint32_t upstream_bps = 0;
  uint32_t downstream_bps = 0;
  // Counters since the boot, as 32-bit values that wrap as a gateway's do.
  uint32_t bytes_sent = 0;
  uint32_t bytes_received = 0;
  uint32_t packets_sent = 0;
  uint32_t packets_received = 0;
};

// The link of the decoy now. The line and the household's pace of traffic come from the persona's
// identity; the counters grow with the uptime (sdk/clock.h), so that two reads of one gateway agree
// with its uptime and with each other.
WANLink LinkOf(const sdk::Input& in);

}  // namespace upnp
