#include "core/inventory/strategy.h"

#include <algorithm>
#include <chrono>
#include <set>

namespace core {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kSubnetLimit = 1024;
constexpr size_t kSweepLimit = 1024;
constexpr size_t kPriorityLimit = 256;
constexpr size_t kKnownLimit = 64;
constexpr int kSlice = 192;

uint32_t V4(const base::IPAddr& a) {
  const uint8_t* b = a.data();
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

base::IPAddr FromV4(uint32_t v) {
  return base::IPAddr::V4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v));
}

uint64_t Size(const base::IPPrefix& p) { return uint64_t{1} << (32 - p.Bits()); }

bool Overlaps(const base::IPPrefix& a, const base::IPPrefix& b) {
  return a.Masked().Contains(b.Masked().Addr()) || b.Masked().Contains(a.Masked().Addr());
}

// The narrower of two overlapping prefixes, masked.
base::IPPrefix Narrower(const base::IPPrefix& a, const base::IPPrefix& b) {
  return (a.Bits() >= b.Bits() ? a : b).Masked();
}

std::optional<base::IPPrefix> V4Prefix(std::string_view text) {
  auto p = base::IPPrefix::Parse(text);
  if (!p || !p->Addr().Is4()) return std::nullopt;
  return p;
}

}  // namespace

explore::ScanScope BuildScanScope(const Config& cfg, const std::vector<Network>& networks) {
  explore::ScanScope scope;
  scope.bindAddress = cfg.bindAddress;
  scope.approvedRanges = cfg.allowedNetworks;
  for (const Network& n : networks) {
    if (n.address == cfg.bindAddress && (cfg.bindInterface.empty() || n.name == cfg.bindInterface)) scope.homeCIDR = n.cidr;
    scope.ownAddresses.push_back(n.address);
  }
  return scope;
}

std::vector<base::IPPrefix> DiscoveryRanges(const explore::ScanScope& scope) {
  const auto home = V4Prefix(scope.homeCIDR);
  if (!home) return {};
  static const base::IPPrefix kBlocks[] = {*base::IPPrefix::Parse("10.0.0.0/8"), *base::IPPrefix::Parse("172.16.0.0/12"),
                                           *base::IPPrefix::Parse("192.168.0.0/16")};
  std::vector<base::IPPrefix> found;
  for (const std::string& text : scope.approvedRanges) {
    const auto approved = V4Prefix(text);
    if (!approved || !Overlaps(*approved, *home)) continue;
    const base::IPPrefix inside = Narrower(*approved, *home);
    for (const base::IPPrefix& block : kBlocks) {
      if (Overlaps(block, inside)) found.push_back(Narrower(block, inside));
    }
  }
  std::sort(found.begin(), found.end(), [](const base::IPPrefix& a, const base::IPPrefix& b) {
    if (a.Bits() != b.Bits()) return a.Bits() < b.Bits();
    return V4(a.Addr()) < V4(b.Addr());
  });
  std::vector<base::IPPrefix> kept;
  for (const base::IPPrefix& p : found) {
    if (std::none_of(kept.begin(), kept.end(), [&](const base::IPPrefix& k) { return k.Contains(p.Addr()); })) {
      kept.push_back(p);
    }
  }
  std::sort(kept.begin(), kept.end(),
            [](const base::IPPrefix& a, const base::IPPrefix& b) { return V4(a.Addr()) < V4(b.Addr()); });
  return kept;
}

DiscoveryStrategy StrategyFor(const DiscoveryPreferences& prefs, const explore::ScanScope& scope) {
  DiscoveryStrategy s{.mode = "observed", .batchSize = 64, .sweepMinutes = prefs.intervalMinutes, .probesPerSecond = 4};
  for (const base::IPPrefix& p : DiscoveryRanges(scope)) s.addresses += Size(p);
  if (s.addresses > 0) {
    s.mode = "subnet";
    s.batchSize = static_cast<int64_t>(s.addresses);
    s.probesPerSecond = 40;
  }
  if (s.addresses > kSubnetLimit) {
    s.mode = "adaptive";
    s.batchSize = 256;
    s.sweepMinutes = 5;
    s.probesPerSecond = 4;
  }
  return s;
}

bool DiscoveryDestination(const base::IPAddr& address, const explore::ScanScope& scope) {
  const auto bind = base::IPAddr::Parse(scope.bindAddress);
  const auto home = base::IPPrefix::Parse(scope.homeCIDR);
  if (!bind || !home) return false;
  if (!address.IsPrivate()) return false;
  if (address.Is4() != bind->Is4() || !home->Contains(address)) return false;
  const std::string text = address.String();
  if (address == *bind || std::find(scope.ownAddresses.begin(), scope.ownAddresses.end(), text) != scope.ownAddresses.end()) {
    return false;
  }
  if (address.Is4() && home->Bits() <= 30) {
    const uint32_t network = V4(home->Masked().Addr());
    const uint32_t broadcast = network + static_cast<uint32_t>(Size(*home) - 1);
    if (V4(address) == network || V4(address) == broadcast) return false;
  }
  return std::any_of(scope.approvedRanges.begin(), scope.approvedRanges.end(), [&](const std::string& r) {
    const auto p = base::IPPrefix::Parse(r);
    return p && p->Contains(address);
  });
}

SweepBatch DiscoverySweep(uint64_t cursor, int64_t count, const explore::ScanScope& scope) {
  const std::vector<base::IPPrefix> ranges = DiscoveryRanges(scope);
  uint64_t total = 0;
  for (const base::IPPrefix& p : ranges) total += Size(p);
  if (total == 0 || count <= 0) return {};
  const uint64_t n = std::min({static_cast<uint64_t>(count), uint64_t{kSweepLimit}, total});
  const uint64_t start = cursor % total;
  SweepBatch batch;
  for (uint64_t j = 0; j < n; ++j) {
    uint64_t index = (start + j) % total;
    for (const base::IPPrefix& p : ranges) {
      if (index >= Size(p)) {
        index -= Size(p);
        continue;
      }
      const base::IPAddr a = FromV4(V4(p.Addr()) + static_cast<uint32_t>(index));
      if (DiscoveryDestination(a, scope)) batch.targets.push_back(a.String());
      break;
    }
  }
  batch.next = (start + n) % total;
  return batch;
}

PriorityBatch PriorityDiscovery(const std::vector<InventoryDevice>& devices, std::string_view network,
                                std::string_view gateway, const explore::ScanScope& scope, uint64_t knownCursor,
                                uint64_t localCursor, base::Time now) {
  PriorityBatch batch{.knownCursor = knownCursor, .localCursor = localCursor};
  std::set<std::string> taken;
  auto add = [&](const std::string& text, const base::IPAddr& a) {
    if (batch.targets.size() >= kPriorityLimit || taken.contains(text) || !DiscoveryDestination(a, scope)) return;
    taken.insert(text);
    batch.targets.push_back(text);
  };
  if (auto g = base::IPAddr::Parse(gateway)) add(std::string(gateway), *g);

  std::vector<std::string> known;
  std::set<std::string> collected;
  const base::Time recent = now.Add(-24h * 30);
  for (const InventoryDevice& d : devices) {
    if (d.networkId != network || d.addressReassigned || !d.lastObserved.After(recent)) continue;
    const auto a = base::IPAddr::Parse(d.ip);
    if (!a || collected.contains(d.ip) || !DiscoveryDestination(*a, scope)) continue;
    collected.insert(d.ip);
    known.push_back(d.ip);
  }
  std::sort(known.begin(), known.end());
  if (!known.empty()) {
    const uint64_t k = known.size();
    const uint64_t m = std::min<uint64_t>(k, kKnownLimit - batch.targets.size());
    for (uint64_t j = 0; j < m; ++j) {
      const std::string& text = known[(knownCursor + j) % k];
      add(text, *base::IPAddr::Parse(text));
    }
    batch.knownCursor = (knownCursor + m) % k;
  }
  const auto bind = base::IPAddr::Parse(scope.bindAddress);
  if (bind && bind->Is4()) {
    const uint32_t base24 = V4(*bind) & 0xffffff00u;
    for (int j = 0; j < kSlice; ++j) {
      const base::IPAddr a = FromV4(base24 | static_cast<uint32_t>((localCursor + j) % 256));
      add(a.String(), a);
    }
    batch.localCursor = (localCursor + kSlice) % 256;
  }
  return batch;
}

}  // namespace core
