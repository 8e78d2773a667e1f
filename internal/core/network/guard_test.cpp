#include <gtest/gtest.h>

#include "core/network/network.h"

namespace core {
namespace {

const Network kLoopback{.name = "lo", .address = "127.0.0.1", .cidr = "127.0.0.0/8", .fingerprint = "v2:lo", .verified = true};
const Network kHome{.name = "eth0", .address = "192.168.1.20", .cidr = "192.168.1.0/24", .fingerprint = "v2:home",
                    .gateway = "192.168.1.1", .gatewayMac = "00:11:22:33:44:55", .verified = true};
const Network kNoGateway{.name = "eth1", .address = "10.0.0.5", .cidr = "10.0.0.0/24"};

Config At(std::string address, std::string iface = "", std::string fingerprint = "") {
  Config cfg = DefaultConfig();
  cfg.bindAddress = std::move(address);
  cfg.bindInterface = std::move(iface);
  cfg.networkFingerprint = std::move(fingerprint);
  return cfg;
}

TEST(NetworkGuard, EachState) {
  const std::vector<Network> nets = {kLoopback, kHome, kNoGateway};
  struct Case {
    const char* name;
    Config cfg;
    std::vector<Network> nets;
    const char* state;
    bool allowed;
    const char* current;  // address of the current network, or ""
  };
  Config paused = At("192.168.1.20", "eth0", "v2:home");
  paused.monitoringPaused = true;
  Config unfamiliar = At("192.168.1.20", "eth0", "v2:other");
  unfamiliar.allowUnfamiliarNetworks = true;
  Config unfamiliarGone = unfamiliar;
  unfamiliarGone.bindAddress = "192.168.9.9";
  const Case cases[] = {
      {"paused", paused, nets, "paused", false, "192.168.1.20"},
      {"loopback without interface", At("127.0.0.1"), {}, "local", true, ""},
      {"loopback on its interface", At("127.0.0.1", "lo"), nets, "local", true, "127.0.0.1"},
      {"loopback on another interface", At("127.0.0.1", "eth0"), nets, "disconnected", false, ""},
      {"unprotected", unfamiliar, nets, "unprotected", true, "192.168.1.20"},
      {"unprotected needs the network", unfamiliarGone, nets, "disconnected", false, ""},
      {"approved", At("192.168.1.20", "eth0", "v2:home"), nets, "approved", true, "192.168.1.20"},
      {"approved on any interface", At("192.168.1.20", "", "v2:home"), nets, "approved", true, "192.168.1.20"},
      {"changed", At("192.168.1.20", "eth0", "v2:other"), nets, "changed", false, "192.168.1.20"},
      {"review: empty fingerprint", At("192.168.1.20", "eth0"), nets, "review", false, "192.168.1.20"},
      {"review: older form", At("192.168.1.20", "eth0", "home"), nets, "review", false, "192.168.1.20"},
      {"unverified", At("10.0.0.5", "eth1", "v2:home"), nets, "unverified", false, "10.0.0.5"},
      {"disconnected", At("192.168.1.20", "wlan0", "v2:home"), nets, "disconnected", false, ""},
  };
  for (const auto& c : cases) {
    const NetworkGuard g = AssessNetwork(c.nets, c.cfg);
    EXPECT_EQ(g.state, c.state) << c.name;
    EXPECT_EQ(g.allowed, c.allowed) << c.name;
    EXPECT_EQ(g.current ? g.current->address : "", c.current) << c.name;
    EXPECT_FALSE(g.title.empty() || g.detail.empty()) << c.name;
  }
  const NetworkGuard changed = AssessNetwork(nets, At("192.168.1.20", "eth0", "v2:other"));
  EXPECT_EQ(changed.title, "Network change detected");
  EXPECT_EQ(changed.detail,
            "Decoys are paused. Keep them paused on workplace or public networks, or approve this network in Settings.");
  EXPECT_EQ(base::json::Encode(AssessNetwork({}, At("127.0.0.1"))),
            R"({"state":"local","title":"Local testing","detail":"Only this computer can reach the decoys.","allowed":true})");
}

TEST(NetworkGuard, ApprovalOfANewNetwork) {
  const std::vector<Network> nets = {kLoopback, kHome, kNoGateway};
  const Config current = At("127.0.0.1");
  Config unfamiliar = At("10.0.0.5", "eth1");
  unfamiliar.allowUnfamiliarNetworks = true;
  struct Case {
    const char* name;
    Config next;
    const char* want;
  } cases[] = {
      {"unchanged", At("127.0.0.1"), ""},
      {"loopback", At("127.0.0.2"), ""},
      {"loopback on its interface", At("127.0.0.1", "lo"), ""},
      {"loopback elsewhere", At("127.0.0.1", "eth0"), "the selected address does not belong to this interface"},
      {"verified fingerprint", At("192.168.1.20", "eth0", "v2:home"), ""},
      {"stale fingerprint", At("192.168.1.20", "eth0", "v2:old"),
       "the selected network could not be verified; refresh network settings before approving it"},
      {"unverified network", At("10.0.0.5", "eth1", ""),
       "the selected network could not be verified; refresh network settings before approving it"},
      {"unfamiliar networks allowed", unfamiliar, ""},
      {"wrong interface", At("192.168.1.20", "eth1", "v2:home"),
       "the selected network could not be verified; refresh network settings before approving it"},
  };
  for (const auto& c : cases) {
    const auto st = ValidateNetworkApproval(nets, c.next, current);
    EXPECT_EQ(st ? "" : st.error().Message(), c.want) << c.name;
  }
  // Nothing about the approval changed: accepted even on a network that is gone.
  const Config gone = At("192.168.7.7", "eth7", "v2:gone");
  EXPECT_TRUE(ValidateNetworkApproval({}, gone, gone));
}

}  // namespace
}  // namespace core
