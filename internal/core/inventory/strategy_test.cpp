#include "core/inventory/strategy.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace core {
namespace {

using namespace std::chrono_literals;

explore::ScanScope Scope(std::string home, std::vector<std::string> approved, std::string bind = "192.168.1.10") {
  return {.bindAddress = bind, .homeCIDR = std::move(home), .approvedRanges = std::move(approved),
          .ownAddresses = {bind, "192.168.1.11"}};
}

DiscoveryPreferences Hourly() { return {.enabled = true, .intervalMinutes = 60, .services = true, .serviceHours = 24}; }

TEST(Strategy, ThePaceFollowsTheSizeOfTheSweep) {
  struct Case {
    explore::ScanScope scope;
    DiscoveryStrategy want;
  } cases[] = {
      {Scope("192.168.1.0/24", {"192.168.1.0/24"}), {"subnet", 256, 256, 60, 40}},
      {Scope("192.168.0.0/22", {"192.168.0.0/22"}), {"subnet", 1024, 1024, 60, 40}},
      {Scope("192.168.0.0/21", {"192.168.0.0/21"}), {"adaptive", 2048, 256, 5, 4}},
      {Scope("100.64.0.0/10", {"100.64.0.0/10"}, "100.64.0.1"), {"observed", 0, 64, 60, 4}},
      {Scope("fd00::/64", {"fd00::/64"}, "fd00::1"), {"observed", 0, 64, 60, 4}},
      {Scope("192.168.1.0/24", {"10.0.0.0/8"}), {"observed", 0, 64, 60, 4}},
      {Scope("192.168.0.0/16", {"192.168.0.0/16", "192.168.1.0/24"}), {"adaptive", 65536, 256, 5, 4}},
  };
  for (const Case& c : cases) EXPECT_EQ(StrategyFor(Hourly(), c.scope), c.want) << c.scope.homeCIDR;
  const auto ranges = DiscoveryRanges(Scope("192.168.0.0/16", {"192.168.1.0/24", "192.168.0.0/16"}));
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].String(), "192.168.0.0/16");
}

TEST(Strategy, DestinationsStayOnTheHomeNetwork) {
  const explore::ScanScope s = Scope("192.168.1.0/24", {"192.168.1.0/25"});
  struct Case {
    const char* address;
    bool want;
  } cases[] = {{"192.168.1.20", true},  {"192.168.1.0", false},  {"192.168.1.255", false},
               {"192.168.1.10", false}, {"192.168.1.11", false}, {"192.168.1.200", false},
               {"192.168.2.20", false}, {"8.8.8.8", false},      {"fd00::20", false}};
  for (const Case& c : cases) EXPECT_EQ(DiscoveryDestination(*base::IPAddr::Parse(c.address), s), c.want) << c.address;
  // A /31 home network excludes neither of its two addresses.
  const explore::ScanScope tiny = {.bindAddress = "10.0.0.9", .homeCIDR = "10.0.0.0/31", .approvedRanges = {"10.0.0.0/31"}};
  EXPECT_TRUE(DiscoveryDestination(*base::IPAddr::Parse("10.0.0.0"), tiny));
  EXPECT_FALSE(DiscoveryDestination(*base::IPAddr::Parse("10.0.0.0"), Scope("", {"10.0.0.0/8"})));
}

TEST(Strategy, SweepsMoveTheirCursorThroughTheRanges) {
  const explore::ScanScope s = Scope("192.168.1.0/24", {"192.168.1.0/24"});
  SweepBatch full = DiscoverySweep(0, 256, s);
  EXPECT_EQ(full.targets.size(), 252u);  // network, broadcast and the two own addresses left out
  EXPECT_EQ(full.next, 0u);
  SweepBatch later = DiscoverySweep(300, 10, s);
  EXPECT_EQ(later.targets.front(), "192.168.1.44");
  EXPECT_EQ(later.next, 54u);
  EXPECT_TRUE(DiscoverySweep(0, 0, s).targets.empty());
  EXPECT_EQ(DiscoverySweep(0, 5000, Scope("192.168.0.0/21", {"192.168.0.0/21"})).next, 1024u);
}

TEST(Strategy, PriorityBatchesRotateKnownDevicesAndTheLocalSlice) {
  const explore::ScanScope s = Scope("192.168.0.0/16", {"192.168.0.0/16"});
  const base::Time now = base::Now();
  std::vector<InventoryDevice> devices;
  for (int i = 0; i < 100; ++i) {
    InventoryDevice d;
    d.networkId = "net";
    d.ip = fmt::format("192.168.{}.{}", 2 + i / 200, 1 + i % 200);
    d.lastObserved = now;
    devices.push_back(d);
  }
  InventoryDevice reassigned = devices[0];
  reassigned.ip = "192.168.9.1";
  reassigned.addressReassigned = true;
  InventoryDevice stale = devices[0];
  stale.ip = "192.168.9.2";
  stale.lastObserved = now.Add(-(24h * 31));
  devices.push_back(reassigned);
  devices.push_back(stale);
  devices.push_back(devices[0]);  // the same address twice counts once

  PriorityBatch b = PriorityDiscovery(devices, "net", "192.168.1.1", s, 90, 0, now);
  EXPECT_EQ(b.targets[0], "192.168.1.1");
  EXPECT_EQ(b.knownCursor, 53u);
  // The known list sorts as text: 192.168.2.1, 192.168.2.10, 192.168.2.100, ...
  EXPECT_EQ(b.targets[1], "192.168.2.90");
  // The gateway, 63 known devices, and the slice .0 to .191 without the gateway and the own addresses.
  EXPECT_EQ(b.targets.size(), 1u + 63u + 189u);
  EXPECT_EQ(b.localCursor, 192u);
  for (const std::string& t : b.targets) EXPECT_TRUE(t != "192.168.9.1" && t != "192.168.9.2") << t;
  // The next batches start the slice at 192, 128, 64 and 0.
  uint64_t cursor = b.localCursor;
  for (uint64_t want : {128u, 64u, 0u}) {
    cursor = PriorityDiscovery({}, "net", "", s, 0, cursor, now).localCursor;
    EXPECT_EQ(cursor, want);
  }
  // An IPv6 bind address keeps the local cursor and adds no slice.
  const PriorityBatch v6 = PriorityDiscovery({}, "net", "", Scope("fd00::/64", {"fd00::/64"}, "fd00::1"), 0, 77, now);
  EXPECT_TRUE(v6.targets.empty());
  EXPECT_EQ(v6.localCursor, 77u);
}

TEST(Strategy, TheScopeComesFromTheLastMatchingNetwork) {
  Config cfg;
  cfg.bindAddress = "192.168.1.10";
  cfg.allowedNetworks = {"192.168.1.0/24"};
  const std::vector<Network> networks = {{.name = "eth0", .address = "192.168.1.10", .cidr = "192.168.1.0/24"},
                                         {.name = "eth1", .address = "192.168.1.10", .cidr = "192.168.1.0/25"},
                                         {.name = "eth2", .address = "10.0.0.2", .cidr = "10.0.0.0/8"}};
  EXPECT_EQ(BuildScanScope(cfg, networks).homeCIDR, "192.168.1.0/25");
  cfg.bindInterface = "eth0";
  const explore::ScanScope s = BuildScanScope(cfg, networks);
  EXPECT_EQ(s.homeCIDR, "192.168.1.0/24");
  EXPECT_EQ(s.ownAddresses, (std::vector<std::string>{"192.168.1.10", "192.168.1.10", "10.0.0.2"}));
  cfg.bindInterface = "wlan0";
  EXPECT_EQ(BuildScanScope(cfg, networks).homeCIDR, "");
}

}  // namespace
}  // namespace core
