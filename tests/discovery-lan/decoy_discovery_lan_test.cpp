// The discovery decoys of the running service found as LAN devices find them: upnpc and a
// WS-Discovery probe sent to the discovery group from another device of the simulated home
// network, answered from the decoy's own address; and what the group must not reach: a device of
// another network on this computer, and this computer's own searches.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "home_network.h"
#include "support/decoy_fixture.h"

namespace {

namespace json = base::json;
using namespace std::chrono_literals;

constexpr char kOtherPrefix[] = "192.168.78.0/24";
constexpr char kOtherSelf[] = "192.168.78.10";
constexpr char kStranger[] = "192.168.78.20";

class DiscoveryDecoysLan : public testsupport::DecoyTest {
 protected:
  void SetUp() override {
    testlan::Options o = homelan::HomeNetwork();
    o.otherPrefix = kOtherPrefix;
    o.otherSelf = kOtherSelf;
    o.otherHosts = {{.name = "stranger", .ip = kStranger}};
    homelan::Join(lan_, o);
    if (HasFatalFailure()) return;
    DecoyTest::SetUp();
    Start();
    // Both networks' ranges are allowed, so that only the interface keeps the other one out, as
    // with a second network that numbers its devices as the home network does.
    const Reply applied = Enable({{"upnp", {{"udp", 1900}, {"tcp", 1900}}}, {"onvif", {{"tcp", 8080}, {"udp", 3702}}}},
                                 [](json::Value& c) {
                                   c["bindInterface"] = testlan::Lan::kInterface;
                                   c["bindAddress"] = homelan::kSelf;
                                   c["allowedNetworks"] = {homelan::kPrefix, kOtherPrefix};
                                   c["allowUnfamiliarNetworks"] = true;
                                   c["discovery"] = {{"enabled", false}, {"intervalMinutes", 60}, {"services", true},
                                                     {"serviceHours", 24}};
                                 });
    ASSERT_EQ(applied.status, 200) << applied.body;
    ASSERT_EQ(Status("upnp"), "running: ");
    ASSERT_EQ(Status("onvif"), "running: ");
  }

  // upnpc's listing from a host, with what it writes to standard error.
  std::string Upnpc(const std::string& host) {
    auto out = lan_->RunIn(host, {"/bin/sh", "-c", "upnpc -l 2>&1"});
    EXPECT_TRUE(out) << out.error().Message();
    return out ? out->out : "";
  }

  // The replies from this computer that a host (this computer itself when empty) gets to one
  // search of the discovery group ("ws-discovery" or "ssdp"); the printer answers SSDP too.
  std::vector<json::Value> Search(const std::string& host, const std::string& kind) {
    const std::vector<std::string> args = {
        "/usr/bin/python3", std::string(std::getenv("VS_SOURCE_DIR")) + "/tests/discovery-lan/multicast_search.py",
        kind, "2"};
    auto out = host.empty() ? base::RunCommand(args, 30s, 1 << 20) : lan_->RunIn(host, args);
    EXPECT_TRUE(out && out->status.Success()) << (out ? out->status.Describe() : out.error().Message());
    std::vector<json::Value> replies;
    for (const std::string& line : base::Split(out ? out->out : "", '\n')) {
      if (line.empty()) continue;
      auto reply = json::Parse(line);
      EXPECT_TRUE(reply) << line;
      if (reply && (*reply)["from"].get<std::string>().starts_with(std::string(homelan::kSelf) + ":")) {
        replies.push_back(*reply);
      }
    }
    return replies;
  }

  // The incidents once one comes from each of the sources.
  json::Value IncidentsFrom(const std::vector<std::string>& sources) {
    json::Value list;
    for (int i = 0; i < 200; ++i) {
      list = Incidents();
      size_t found = 0;
      for (const std::string& s : sources) {
        for (const auto& inc : list) found += inc["sourceIp"] == s ? 1 : 0;
      }
      if (found >= sources.size()) break;
      std::this_thread::sleep_for(50ms);
    }
    return list;
  }

  std::unique_ptr<testlan::Lan> lan_;
};

// A socket of another program of this computer that listens for the discovery group on the other
// network, so that the group's datagrams do arrive on that interface.
base::Fd GroupListenerOn(const char* address) {
  base::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ip_mreq join{};
  ::inet_pton(AF_INET, "239.255.255.250", &join.imr_multiaddr);
  ::inet_pton(AF_INET, address, &join.imr_interface);
  EXPECT_EQ(::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0) << base::SysText(errno);
  return fd;
}

TEST_F(DiscoveryDecoysLan, LanClientsFindTheDecoysThroughTheDiscoveryGroup) {
  // What must not reach the decoys comes first: the group's datagrams of one decoy are handled in
  // order, so once the later searches are recorded, these would have been.
  // This computer searching its own network, as the service's passive discovery does.
  EXPECT_TRUE(Search("", "ssdp").empty());
  // A device of the other network.
  const base::Fd listener = GroupListenerOn(kOtherSelf);
  EXPECT_EQ(Upnpc("stranger").find("desc:"), std::string::npos);
  EXPECT_TRUE(Search("stranger", "ws-discovery").empty());

  // The NAS finds the gateway: one reply came from the decoy's address, pointing at its TCP
  // endpoint there.
  const std::vector<json::Value> ssdp = Search("nas", "ssdp");
  ASSERT_EQ(ssdp.size(), 1u);
  EXPECT_EQ(ssdp[0]["from"], "192.168.77.10:1900");
  const std::string search = ssdp[0]["data"];
  EXPECT_TRUE(search.starts_with("HTTP/1.1 200 OK\r\n")) << search;
  EXPECT_NE(search.find("\r\nST: upnp:rootdevice\r\n"), std::string::npos) << search;
  // upnpc read the device description there: the control address comes from it. (It takes for
  // a gateway only a device that also describes a WANCommonInterfaceConfig service.)
  const std::string listing = Upnpc("nas");
  EXPECT_NE(listing.find(" desc: http://192.168.77.10:1900/rootDesc.xml\n"
                         " st: urn:schemas-upnp-org:device:InternetGatewayDevice:1\n"),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find("UPnP device found. Is it an IGD ? : http://192.168.77.10:1900/control/WANIPConn1\n"),
            std::string::npos)
      << listing;

  // The TV looks for cameras.
  const std::vector<json::Value> probe = Search("tv", "ws-discovery");
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0]["from"], "192.168.77.10:3702");
  const std::string matches = probe[0]["data"];
  EXPECT_NE(matches.find("ProbeMatches"), std::string::npos) << matches;
  EXPECT_NE(matches.find("http://192.168.77.10:8080/onvif/device_service"), std::string::npos) << matches;

  const json::Value incidents = IncidentsFrom({"192.168.77.2", "192.168.77.4"});
  for (const auto& inc : incidents) {
    const std::string source = inc["sourceIp"];
    EXPECT_TRUE(source == "192.168.77.2" || source == "192.168.77.4") << inc;
  }
  std::vector<std::string> summaries;
  for (const auto& e : AllEvents()) {
    if (e["kind"] == "upnp" || e["kind"] == "discovery") {
      summaries.push_back(e["sourceIp"].get<std::string>() + " " + e["summary"].get<std::string>());
    }
  }
  EXPECT_NE(std::find(summaries.begin(), summaries.end(), "192.168.77.2 Discovered the UPnP gateway decoy"),
            summaries.end())
      << json::Value(summaries);
  EXPECT_NE(std::find(summaries.begin(), summaries.end(), "192.168.77.4 Looked for network cameras"), summaries.end())
      << json::Value(summaries);
}

// An event names where its datagram was sent: the discovery group for a search of the group, the
// decoy's own address for a search sent to it directly.
TEST_F(DiscoveryDecoysLan, AnEventNamesTheAddressItsSearchWasSentTo) {
  ASSERT_EQ(Search("nas", "ssdp").size(), 1u);
  ASSERT_EQ(Search("tv", "ws-discovery").size(), 1u);
  const std::string direct =
      "import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
      "s.sendto(b'M-SEARCH * HTTP/1.1\\r\\nHOST: 192.168.77.10:1900\\r\\nMAN: \"ssdp:discover\"\\r\\n"
      "MX: 1\\r\\nST: upnp:rootdevice\\r\\n\\r\\n', ('192.168.77.10', 1900)); s.settimeout(2); "
      "print(s.recvfrom(4096)[1])";
  auto sent = lan_->RunIn("printer", {"/usr/bin/python3", "-c", direct});
  ASSERT_TRUE(sent && sent->status.Success())
      << (sent ? sent->status.Describe() + " " + sent->out : sent.error().Message());
  EXPECT_EQ(sent->out, "('192.168.77.10', 1900)\n");

  IncidentsFrom({"192.168.77.2", "192.168.77.4", "192.168.77.5"});
  std::set<std::string> seen;
  for (const auto& e : AllEvents()) {
    if (e["kind"] == "upnp" || e["kind"] == "discovery") {
      seen.insert(e["sourceIp"].get<std::string>() + " " + e["destination"].get<std::string>());
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{"192.168.77.2 239.255.255.250:1900", "192.168.77.4 239.255.255.250:3702",
                                         "192.168.77.5 192.168.77.10:1900"}))
      << json::Value(std::vector<std::string>(seen.begin(), seen.end()));
}

}  // namespace
