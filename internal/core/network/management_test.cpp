#include "core/network/management.h"

#include <gtest/gtest.h>

namespace core {
namespace {

const Network kHome{.name = "eth0", .address = "192.168.1.20", .cidr = "192.168.1.0/24", .fingerprint = "v2:home",
                    .gateway = "192.168.1.1", .gatewayMac = "00:11:22:33:44:55", .verified = true};

Config Remote() {
  Config cfg = DefaultConfig();
  cfg.onboarded = true;
  cfg.bindAddress = "192.168.1.20";
  cfg.bindInterface = "eth0";
  cfg.networkFingerprint = "v2:home";
  cfg.remoteManagement.enabled = true;
  cfg.remoteManagement.allowedSources = {"192.168.1.30", "2001:db8::/64"};
  return cfg;
}

TEST(ManagementAddress, OnlyOnTheApprovedNetwork) {
  const std::vector<Network> nets = {kHome};
  EXPECT_EQ(ManagementAddress(nets, Remote()), "192.168.1.20");

  // Pausing monitoring or allowing unfamiliar networks does not take the address away.
  Config paused = Remote();
  paused.monitoringPaused = true;
  paused.allowUnfamiliarNetworks = true;
  EXPECT_EQ(ManagementAddress(nets, paused), "192.168.1.20");

  struct Case {
    const char* name;
    void (*edit)(Config&);
  } refused[] = {
      {"not onboarded", [](Config& c) { c.onboarded = false; }},
      {"disabled", [](Config& c) { c.remoteManagement.enabled = false; }},
      {"loopback", [](Config& c) { c.bindAddress = "127.0.0.1"; }},
      {"no address", [](Config& c) { c.bindAddress = "eth0"; }},
      {"no sources", [](Config& c) { c.remoteManagement.allowedSources.clear(); }},
      {"bad source", [](Config& c) { c.remoteManagement.allowedSources = {"0.0.0.0/0"}; }},
      {"low port", [](Config& c) { c.remoteManagement.port = 443; }},
      {"other network", [](Config& c) { c.networkFingerprint = "v2:elsewhere"; }},
      {"unfamiliar network allowed but not approved",
       [](Config& c) {
         c.networkFingerprint = "v2:elsewhere";
         c.allowUnfamiliarNetworks = true;
       }},
  };
  for (const auto& c : refused) {
    Config cfg = Remote();
    c.edit(cfg);
    EXPECT_EQ(ManagementAddress(nets, cfg), "") << c.name;
  }
  EXPECT_EQ(ManagementAddress({}, Remote()), "") << "network gone";
}

TEST(ManagementSourceAllowed, AddressesAndRanges) {
  Config cfg = Remote();
  cfg.remoteManagement.allowedSources = {"not an address", "192.168.1.30", "2001:db8::/64"};
  struct Case {
    const char* client;
    bool allowed;
  } cases[] = {
      {"192.168.1.30", true},
      {"::ffff:192.168.1.30", true},  // IPv4-mapped
      {"192.168.1.31", false},
      {"2001:db8::7", true},
      {"2001:db8::7%eth0", false},  // zoned addresses never match
      {"2001:db8:1::7", false},
      {"", false},
      {"localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ManagementSourceAllowed(c.client, cfg), c.allowed) << c.client;
  cfg.remoteManagement.enabled = false;
  EXPECT_FALSE(ManagementSourceAllowed("192.168.1.30", cfg));
}

}  // namespace
}  // namespace core
