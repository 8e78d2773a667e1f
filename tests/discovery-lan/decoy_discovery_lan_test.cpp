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

  // upnpc run on a host with the given arguments, with its exit status and what it writes to
  // both streams.
  base::CommandOutput RunUpnpc(const std::string& host, const std::string& args) {
    auto out = lan_->RunIn(host, {"/bin/sh", "-c", "upnpc " + args + " 2>&1"});
    EXPECT_TRUE(out) << out.error().Message();
    return out ? *out : base::CommandOutput{};
  }

  // upnpc's listing from a host.
  std::string Upnpc(const std::string& host) { return RunUpnpc(host, "-l").out; }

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
  // upnpc read the device description there: the control address comes from it.
  const std::string listing = Upnpc("nas");
  EXPECT_NE(listing.find(" desc: http://192.168.77.10:1900/rootDesc.xml\n"
                         " st: urn:schemas-upnp-org:device:InternetGatewayDevice:1\n"),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find("Found valid IGD : http://192.168.77.10:1900/control/WANIPConn1\n"),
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

// A LAN device takes the gateway decoy for its internet gateway: upnpc finds it by its search and
// reads it as a valid, connected gateway (one with a public external address), every read
// answered, and its port mapping reaches the decoy, which records it with the device as its
// source and keeps it for the device's later connections, as a gateway keeps it: upnpc finds it
// there and removes it, while another device finds none of the first one's mappings.
TEST_F(DiscoveryDecoysLan, LanClientsTakeTheGatewayDecoyForTheirGateway) {
  constexpr char kFound[] = "Found valid IGD : http://192.168.77.10:1900/control/WANIPConn1\n";
  constexpr char kEnd[] = "GetGenericPortMappingEntry() returned 713 (SpecifiedArrayIndexInvalid)\n";
  const base::CommandOutput status = RunUpnpc("nas", "-s");
  const base::CommandOutput listing = RunUpnpc("nas", "-l");
  for (const base::CommandOutput* run : {&status, &listing}) {
    EXPECT_TRUE(run->status.Success()) << run->status.Describe() << "\n" << run->out;
    for (const char* line : {kFound, "Local LAN ip address : 192.168.77.2\n", "Connection Type : IP_Routed\n",
                             "Status : Connected, uptime=", "LastConnectionError : ERROR_NONE\n", "MaxBitRateDown : ",
                             "ExternalIPAddress = "}) {
      EXPECT_NE(run->out.find(line), std::string::npos) << line << "\n" << run->out;
    }
    EXPECT_EQ(run->out.find("failed"), std::string::npos) << run->out;
  }
  for (const char* line : {"Bytes:   Sent: ", "Packets: Sent: "}) {
    EXPECT_NE(status.out.find(line), std::string::npos) << line << "\n" << status.out;
  }
  EXPECT_NE(listing.out.find(kEnd), std::string::npos) << listing.out;

  // upnpc checks its new mapping on a connection of its own.
  const base::CommandOutput added = RunUpnpc("nas", "-e vellastone-test -a 192.168.77.2 8080 18080 TCP");
  EXPECT_TRUE(added.status.Success()) << added.status.Describe() << "\n" << added.out;
  EXPECT_NE(added.out.find(kFound), std::string::npos) << added.out;
  EXPECT_NE(added.out.find("ExternalIPAddress = "), std::string::npos) << added.out;
  EXPECT_NE(added.out.find(":18080 TCP is redirected to internal 192.168.77.2:8080 (duration=0)\n"), std::string::npos)
      << added.out;
  // Its listing walks the indexes on a connection each and ends at the first index past the table.
  constexpr char kListed[] = " 0 TCP 18080->192.168.77.2:8080  'vellastone-test' '' 0\n";
  const std::string with_mapping = Upnpc("nas");
  EXPECT_NE(with_mapping.find(kListed), std::string::npos) << with_mapping;
  EXPECT_NE(with_mapping.find(std::string(kListed) + kEnd), std::string::npos) << with_mapping;
  const std::string others = Upnpc("tv");
  EXPECT_EQ(others.find("18080->"), std::string::npos) << others;
  EXPECT_NE(others.find(kEnd), std::string::npos) << others;
  // The TV has no mapping to remove; had it removed the NAS's, the NAS would find none either.
  const base::CommandOutput foreign = RunUpnpc("tv", "-d 18080 TCP");
  EXPECT_FALSE(foreign.status.Success()) << foreign.out;
  EXPECT_NE(foreign.out.find("UPNP_DeletePortMapping() failed with code : 714\n"), std::string::npos) << foreign.out;
  const base::CommandOutput removed = RunUpnpc("nas", "-d 18080 TCP");
  EXPECT_TRUE(removed.status.Success()) << removed.status.Describe() << "\n" << removed.out;
  EXPECT_NE(removed.out.find("UPNP_DeletePortMapping() returned : 0\n"), std::string::npos) << removed.out;
  const base::CommandOutput again = RunUpnpc("nas", "-d 18080 TCP");
  EXPECT_NE(again.out.find("UPNP_DeletePortMapping() failed with code : 714\n"), std::string::npos) << again.out;
  const std::string emptied = Upnpc("nas");
  EXPECT_EQ(emptied.find("18080->"), std::string::npos) << emptied;
  EXPECT_NE(emptied.find(kEnd), std::string::npos) << emptied;

  // The mapping and the common interface's reads are recorded with their arguments.
  const std::string mapping =
      "method=POST path=\"/control/WANIPConn1\" action=\"AddPortMapping\" arguments=\"NewRemoteHost= "
      "NewExternalPort=18080 NewProtocol=TCP NewInternalPort=8080 NewInternalClient=192.168.77.2 NewEnabled=1 "
      "NewPortMappingDescription=vellastone-test NewLeaseDuration=0\" simulated=true";
  json::Value events;
  for (int i = 0; i < 200; ++i) {
    events = AllEvents();
    const bool found_mapping =
        std::any_of(events.begin(), events.end(), [&](const json::Value& e) { return e["evidence"] == mapping; });
    if (found_mapping) break;
    std::this_thread::sleep_for(50ms);
  }
  std::vector<std::string> recorded;
  for (const auto& e : events) {
    if (e["kind"] == "upnp" && e["sourceIp"] == "192.168.77.2") {
      recorded.push_back(e["summary"].get<std::string>() + ": " + e["evidence"].get<std::string>());
    }
  }
  std::vector<std::string> expected = {
      "Attempted to create a router port forwarding rule: " + mapping,
      "Attempted to remove a router port forwarding rule: method=POST path=\"/control/WANIPConn1\" "
      "action=\"DeletePortMapping\" arguments=\"NewRemoteHost= NewExternalPort=18080 NewProtocol=TCP\" simulated=true"};
  for (const char* read : {"GetCommonLinkProperties", "GetTotalBytesSent", "GetTotalBytesReceived", "GetTotalPacketsSent",
                           "GetTotalPacketsReceived"}) {
    expected.push_back("Requested a UPnP router operation: method=POST path=\"/control/WANCommonIFC1\" action=\"" +
                       std::string(read) + "\" arguments=\"\" simulated=true");
  }
  for (const std::string& e : expected) {
    EXPECT_NE(std::find(recorded.begin(), recorded.end(), e), recorded.end()) << e << "\n" << json::Value(recorded);
  }
}

}  // namespace
