#include "core/network/network.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/process.h"

namespace core {
namespace {

TEST(Fingerprint, JoinsTheFiveTexts) {
  // The SHA-256 of "eth0|00:11:22:33:44:55|192.168.1.0/24|192.168.1.1|aa:bb:cc:dd:ee:ff", cut to 16 bytes.
  const std::string fp = NetworkFingerprint("eth0", "00:11:22:33:44:55", "192.168.1.0/24", "192.168.1.1", "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(fp, "v2:a76f2c10d740fe3275fa0584e650410b");
  EXPECT_NE(NetworkFingerprint("eth1", "00:11:22:33:44:55", "192.168.1.0/24", "192.168.1.1", "aa:bb:cc:dd:ee:ff"), fp);
  EXPECT_NE(NetworkFingerprint("eth0", "00:11:22:33:44:56", "192.168.1.0/24", "192.168.1.1", "aa:bb:cc:dd:ee:ff"), fp);
  EXPECT_NE(NetworkFingerprint("eth0", "00:11:22:33:44:55", "192.168.2.0/24", "192.168.1.1", "aa:bb:cc:dd:ee:ff"), fp);
  EXPECT_NE(NetworkFingerprint("eth0", "00:11:22:33:44:55", "192.168.1.0/24", "192.168.1.254", "aa:bb:cc:dd:ee:ff"), fp);
  EXPECT_NE(NetworkFingerprint("eth0", "00:11:22:33:44:55", "192.168.1.0/24", "192.168.1.1", "aa:bb:cc:dd:ee:00"), fp);
}

TEST(Gateways, SmallestMetricAndUsableNeighbours) {
  const char* routes = R"([
    {"dst":"default","gateway":"192.168.1.254","dev":"eth0","metric":600},
    {"dst":"default","gateway":"192.168.1.1","dev":"eth0","metric":100},
    {"dst":"default","gateway":"192.168.1.2","dev":"eth0","metric":100},
    {"dst":"default","dev":"ppp0"},
    {"dst":"default","gateway":"not-an-address","dev":"eth2"},
    {"dst":"default","gateway":"10.0.0.1","dev":"eth1","protocol":"dhcp","flags":[]},
    {"dst":"default","gateway":"172.16.0.1","dev":"eth3"}])";
  const char* neighbours = R"([
    {"dst":"192.168.1.1","dev":"eth0","lladdr":"00:11:22:33:44:55","state":["STALE"]},
    {"dst":"192.168.1.1","dev":"eth0","lladdr":"0:11:22:33:44:66","state":["REACHABLE"]},
    {"dst":"192.168.1.1","dev":"eth9","lladdr":"00:11:22:33:44:77","state":["REACHABLE"]},
    {"dst":"10.0.0.1","dev":"eth1","lladdr":"00:aa:bb:cc:dd:ee","state":["FAILED"]},
    {"dst":"172.16.0.1","dev":"eth3","state":["INCOMPLETE"]}])";
  const auto gw = ParseLinuxGateways(routes, neighbours);
  EXPECT_EQ(gw, (std::map<std::string, GatewayIdentity>{{"eth0", {"192.168.1.1", "00:11:22:33:44:66"}},
                                                        {"eth1", {"10.0.0.1", ""}},
                                                        {"eth3", {"172.16.0.1", ""}}}));
  EXPECT_TRUE(ParseLinuxGateways(routes, "").empty());
  EXPECT_TRUE(ParseLinuxGateways("{}", neighbours).empty());
  EXPECT_TRUE(ParseLinuxGateways(R"([{"gateway":1}])", neighbours).empty());
}

TEST(NetworkCommand, OnlySuccessfulBoundedOutput) {
  EXPECT_EQ(NetworkCommand("sh", {"-c", "echo ok"}), "ok\n");
  EXPECT_EQ(NetworkCommand("sh", {"-c", "echo ok; exit 3"}), std::nullopt);
  EXPECT_EQ(NetworkCommand("sh", {"-c", "head -c 131072 /dev/zero"})->size(), 131072u);
  EXPECT_EQ(NetworkCommand("sh", {"-c", "head -c 131073 /dev/zero"}), std::nullopt);
  EXPECT_EQ(NetworkCommand("sh", {"-c", "echo early; exec sleep 5"}), std::nullopt);
  EXPECT_EQ(NetworkCommand("no-such-program-here", {}), std::nullopt);
}

// A list past its freshness is given out at once while it is rebuilt behind; one past its use
// is waited for.
TEST(NetworkList, StaleListsAreRebuiltBehindTheCallers) {
  using namespace std::chrono_literals;
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> builds{0};
  bool hold = false;
  std::atomic<NetworkList::Clock::rep> now{0};
  NetworkList list(
      [&] {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !hold; });
        const int n = ++builds;
        return std::vector<Network>{Network{.name = "eth" + std::to_string(n)}};
      },
      2s, 30s, [&] { return NetworkList::Clock::time_point(NetworkList::Clock::duration(now.load())); });
  const auto at = [&](NetworkList::Clock::duration d) { now = d.count(); };
  const auto name = [&] {
    auto got = list.Get();
    return got.empty() ? std::string() : got[0].name;
  };
  at(100s);
  EXPECT_EQ(name(), "eth1") << "the first list is waited for";
  at(101s);
  EXPECT_EQ(name(), "eth1");
  list.Settle();
  EXPECT_EQ(builds, 1) << "a fresh list is not built again";
  // Stale: the old list comes back at once, even while the rebuild cannot finish.
  {
    std::lock_guard lock(mu);
    hold = true;
  }
  at(103s);
  EXPECT_EQ(name(), "eth1");
  EXPECT_EQ(name(), "eth1");
  {
    std::lock_guard lock(mu);
    hold = false;
  }
  cv.notify_all();
  list.Settle();
  EXPECT_EQ(builds, 2) << "one rebuild for any number of stale callers";
  EXPECT_EQ(name(), "eth2");
  // Too old to use: the caller waits for a list of now.
  at(200s);
  EXPECT_EQ(name(), "eth3");
  EXPECT_EQ(builds, 3);
  // Closing waits for the rebuild under way; a closed list rebuilds nothing behind its callers.
  {
    std::lock_guard lock(mu);
    hold = true;
  }
  at(203s);
  EXPECT_EQ(name(), "eth3");
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    list.Close();
    closed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed) << "closed while its rebuild still ran";
  {
    std::lock_guard lock(mu);
    hold = false;
  }
  cv.notify_all();
  closer.join();
  EXPECT_EQ(builds, 4);
  at(206s);
  EXPECT_EQ(name(), "eth4");
  list.Settle();
  EXPECT_EQ(builds, 4) << "a closed list started a rebuild behind its caller";
  at(300s);
  EXPECT_EQ(name(), "eth5") << "one too old is still rebuilt for its caller";
}

TEST(Networks, LoopbackIsVerified) {
  bool found = false;
  for (const auto& n : Networks()) {
    if (n.address != "127.0.0.1") continue;
    found = true;
    EXPECT_EQ(n.cidr, "127.0.0.0/8");
    EXPECT_TRUE(n.verified);
    EXPECT_TRUE(n.gateway.empty());
    EXPECT_EQ(n.fingerprint, NetworkFingerprint(n.name, "", "127.0.0.0/8", "", ""));
  }
  EXPECT_TRUE(found);
}

void Shell(const std::string& command) {
  auto out = base::RunCommand({"sh", "-c", command}, std::chrono::seconds(10), 1 << 20);
  ASSERT_TRUE(out && out->status.Success()) << command;
}

const Network* Find(const std::vector<Network>& nets, std::string_view name, std::string_view address) {
  for (const auto& n : nets) {
    if (n.name == name && n.address == address) return &n;
  }
  return nullptr;
}

// The test moves its thread into a network namespace of its own, so that the routes and
// neighbours it makes touch nothing else, and moves back at the end; the namespace and its
// interfaces go with it.
class PrivateNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    original_ = base::Fd(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(original_.Valid());
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare: " << base::SysText(errno);
    Shell("ip link set lo up");
  }
  void TearDown() override {
    if (original_.Valid()) {
      EXPECT_EQ(::setns(original_.get(), CLONE_NEWNET), 0);
    }
  }

 private:
  base::Fd original_;
};

TEST_F(PrivateNetwork, GuardSeesTheGatewayAndItsMAC) {
  Shell("ip link add vs-home type veth peer name vs-peer && ip link set vs-home up && ip link set vs-peer up");
  Shell("ip addr add 192.0.2.10/24 dev vs-home && ip route add default via 192.0.2.1 dev vs-home");
  Shell("ip addr add 192.0.2.11/24 dev vs-home label vs-home:1");
  Shell("ip neigh replace 192.0.2.1 lladdr 02:11:22:33:44:55 dev vs-home nud permanent");

  auto nets = ListNetworks();
  const Network* home = Find(nets, "vs-home", "192.0.2.10");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(home->cidr, "192.0.2.0/24");
  EXPECT_EQ(home->gateway, "192.0.2.1");
  EXPECT_EQ(home->gatewayMac, "02:11:22:33:44:55");
  EXPECT_TRUE(home->verified);
  const auto link = base::json::Parse(NetworkCommand("ip", {"-j", "link", "show", "dev", "vs-home"}).value_or(""));
  ASSERT_TRUE(link && link->is_array() && !link->empty());
  const std::string hardware = (*link)[0].value("address", "");
  EXPECT_EQ(home->fingerprint, NetworkFingerprint("vs-home", hardware, "192.0.2.0/24", "192.0.2.1", "02:11:22:33:44:55"));
  EXPECT_EQ(Find(nets, "vs-peer", "192.0.2.10"), nullptr);
  // An alias label's address belongs to its device.
  ASSERT_NE(Find(nets, "vs-home", "192.0.2.11"), nullptr);
  EXPECT_TRUE(Find(nets, "vs-home", "192.0.2.11")->verified);

  Config cfg = DefaultConfig();
  cfg.bindAddress = "192.0.2.10";
  cfg.bindInterface = "vs-home";
  cfg.networkFingerprint = home->fingerprint;
  EXPECT_EQ(AssessNetwork(nets, cfg).state, "approved");
  EXPECT_TRUE(ValidateNetworkApproval(nets, cfg, DefaultConfig()));

  // Another gateway behind the same address: the network is no longer the approved one.
  Shell("ip neigh replace 192.0.2.1 lladdr 02:11:22:33:44:66 dev vs-home nud permanent");
  nets = ListNetworks();
  EXPECT_EQ(Find(nets, "vs-home", "192.0.2.10")->gatewayMac, "02:11:22:33:44:66");
  EXPECT_EQ(AssessNetwork(nets, cfg).state, "changed");
  EXPECT_FALSE(ValidateNetworkApproval(nets, cfg, DefaultConfig()));

  // Without a usable neighbour entry the gateway stays but cannot be verified.
  Shell("ip neigh del 192.0.2.1 dev vs-home");
  nets = ListNetworks();
  home = Find(nets, "vs-home", "192.0.2.10");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(home->gateway, "192.0.2.1");
  EXPECT_FALSE(home->verified);
  EXPECT_TRUE(home->fingerprint.empty());
  EXPECT_EQ(AssessNetwork(nets, cfg).state, "unverified");
}

TEST_F(PrivateNetwork, IPv6GatewayOnlyWhereIPv4HasNoMAC) {
  Shell("ip link add vs-dual type veth peer name vs-dual-p && ip link add vs-six type veth peer name vs-six-p");
  Shell("for i in vs-dual vs-dual-p vs-six vs-six-p; do ip link set $i up; done");
  Shell("ip addr add 198.51.100.10/24 dev vs-dual && ip route add default via 198.51.100.1 dev vs-dual metric 10");
  Shell("ip neigh replace 198.51.100.1 lladdr 02:00:00:00:00:04 dev vs-dual nud permanent");
  Shell("ip addr add 2001:db8:1::10/64 dev vs-dual nodad && ip -6 route add default via 2001:db8:1::1 dev vs-dual metric 10");
  Shell("ip -6 neigh replace 2001:db8:1::1 lladdr 02:00:00:00:00:06 dev vs-dual nud permanent");
  Shell("ip addr add 2001:db8:2::10/64 dev vs-six nodad && ip -6 route add default via 2001:db8:2::1 dev vs-six metric 20");
  Shell("ip -6 neigh replace 2001:db8:2::1 lladdr 02:00:00:00:00:66 dev vs-six nud permanent");

  const auto gateways = LocalGateways();
  EXPECT_EQ(gateways.at("vs-dual"), (GatewayIdentity{"198.51.100.1", "02:00:00:00:00:04"}));
  EXPECT_EQ(gateways.at("vs-six"), (GatewayIdentity{"2001:db8:2::1", "02:00:00:00:00:66"}));

  const auto nets = ListNetworks();
  const Network* six = Find(nets, "vs-six", "2001:db8:2::10");
  ASSERT_NE(six, nullptr);
  EXPECT_EQ(six->cidr, "2001:db8:2::/64");
  EXPECT_TRUE(six->verified);
  // The IPv6 address of the dual interface carries the interface's IPv4 gateway.
  const Network* dual6 = Find(nets, "vs-dual", "2001:db8:1::10");
  ASSERT_NE(dual6, nullptr);
  EXPECT_EQ(dual6->gateway, "198.51.100.1");
  // Link-local addresses are never listed.
  for (const auto& n : nets) EXPECT_FALSE(n.address.starts_with("fe80:")) << n.address;
}

}  // namespace
}  // namespace core
