#include "upnp/link.h"

#include <iterator>

#include "sdk/clock.h"
#include "sdk/identity.h"

namespace upnp {
namespace {

// Home internet plans, downstream and upstream, in bits a second.
struct Plan {
  uint32_t down, up;
};
constexpr Plan kPlans[] = {
    {100000000, 20000000}, {250000000, 50000000}, {500000000, 100000000}, {1000000000, 500000000}};

}  // namespace

WANLink LinkOf(const sdk::Input& in) {
  const uint64_t h = sdk::IdentityNumber(in, "wan-link");
  const Plan& plan = kPlans[h % std::size(kPlans)];
  // A household's average: 40 to 400 kB a second downloaded, with 8 to 25 % of that uploaded;
  // downloads arrive in packets of 1,100 to 1,400 bytes, and the uploads, mostly their
  // acknowledgements, take 50 to 89 packets for every 100 that arrive.
  const uint64_t received_rate = 40000 + (h >> 8) % 360000;
  const uint64_t sent_rate = received_rate * (8 + (h >> 28) % 18) / 100;
  const uint64_t received_packet = 1100 + (h >> 36) % 301;
  const uint64_t sent_per_hundred = 50 + (h >> 48) % 40;
  const uint64_t ms = static_cast<uint64_t>(sdk::UptimeNanos(in) / 1000000);
  const uint64_t received = received_rate * ms / 1000, sent = sent_rate * ms / 1000;
  const uint64_t packets_received = received / received_packet;
  return {.upstream_bps = plan.up,
          .downstream_bps = plan.down,
          .bytes_sent = static_cast<uint32_t>(sent),
          .bytes_received = static_cast<uint32_t>(received),
          .packets_sent = static_cast<uint32_t>(packets_received * sent_per_hundred / 100),
          .packets_received = static_cast<uint32_t>(packets_received)};
}

}  // namespace upnp
