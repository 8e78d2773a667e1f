// The decisions behind automatic host discovery, all pure functions of their arguments: which
// addresses of the home network may be probed, which private IPv4 ranges make up the sweep, how a
// small or a large network is paced, and which addresses one sweep batch or one priority batch
// (the gateway, recently seen devices, a slice of the local /24) covers. Cursors that make
// successive batches move on live in the schedule record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "base/json.h"
#include "base/time.h"
#include "core/config/config.h"
#include "core/inventory/records.h"
#include "core/network/network.h"
#include "explore/plan.h"

namespace core {

struct DiscoveryStrategy {
  std::string mode;  // "observed", "subnet" or "adaptive"
  uint64_t addresses = 0;
  int64_t batchSize = 0;
  int64_t sweepMinutes = 0;
  int64_t probesPerSecond = 0;

  template <class V>
  void Fields(V& v) {
    v("mode", mode);
    v("addresses", addresses);
    v("batchSize", batchSize);
    v("sweepMinutes", sweepMinutes);
    v("probesPerSecond", probesPerSecond);
  }
  bool operator==(const DiscoveryStrategy&) const = default;
};

// The scope of a configuration over the local networks: the bind address, the CIDR of the last
// network that holds it (on the bind interface when one is set), the approved ranges and every
// local address.
explore::ScanScope BuildScanScope(const Config& cfg, const std::vector<Network>& networks);

// The private IPv4 ranges inside both the home prefix and an approved range, none inside another,
// by network address.
std::vector<base::IPPrefix> DiscoveryRanges(const explore::ScanScope& scope);
// The pace for the network's size: "observed" without sweep ranges, "subnet" up to 1024
// addresses, "adaptive" above.
DiscoveryStrategy StrategyFor(const DiscoveryPreferences& prefs, const explore::ScanScope& scope);
// Whether automatic discovery may probe the address: private, on the home prefix, not one of this
// computer's own, not the network or broadcast address, inside an approved range.
bool DiscoveryDestination(const base::IPAddr& address, const explore::ScanScope& scope);

struct SweepBatch {
  std::vector<std::string> targets;
  uint64_t next = 0;
};
// At most `count` (and 1024) positions of the sweep space from the cursor, the accepted ones as
// targets.
SweepBatch DiscoverySweep(uint64_t cursor, int64_t count, const explore::ScanScope& scope);

struct PriorityBatch {
  std::vector<std::string> targets;
  uint64_t knownCursor = 0;
  uint64_t localCursor = 0;
};
// The gateway, up to 64 known devices in rotation and 192 addresses of the local /24, at most 256
// without repeats.
PriorityBatch PriorityDiscovery(const std::vector<InventoryDevice>& devices, std::string_view network,
                                std::string_view gateway, const explore::ScanScope& scope, uint64_t knownCursor,
                                uint64_t localCursor, base::Time now);

}  // namespace core
