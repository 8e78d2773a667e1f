// A scan of the simulated home network against nmap's connect scan of the same ports in the same
// namespaces: the same hosts, the same open ports, the same banners and certificate subjects, and
// each service rated as the catalog says.
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "core/scan/guidance.h"
#include "explore/plan.h"
#include "explore/prober.h"
#include "lan_nmap.h"
#include "testlan/testlan.h"

namespace {

using testlan::Service;

testlan::Options HomeNetwork() {
  testlan::Options o;
  o.gateway.services = {testlan::Http(80, "lan-router/2.1"), {.port = 53, .kind = Service::Kind::kSilent}};
  o.hosts = {
      {.name = "nas",
       .ip = "192.168.77.20",
       .services = {testlan::TLSHttp(443, "/O=Home NAS/CN=nas.home"), testlan::SSHBanner(22),
                    testlan::Http(8080, "Apache/2.4.57 (Debian)"),
                    {.port = 873, .kind = Service::Kind::kGreeting, .greeting = "@RSYNCD: 31.0\n"}},
       .filtered = {139, 445}},
      {.name = "camera",
       .ip = "192.168.77.30",
       .services = {testlan::Http(80, "Boa/0.94.14rc21"), testlan::TelnetLogin(23),
                    {.port = 554, .kind = Service::Kind::kSilent}},
       .dropPing = true},
      {.name = "tv",
       .ip = "192.168.77.40",
       .services = {testlan::Http(8008), {.port = 8009, .kind = Service::Kind::kSilent},
                    {.port = 5555, .kind = Service::Kind::kSilent}}},
      {.name = "printer",
       .ip = "192.168.77.50",
       .mac = "00:1b:a9:12:34:56",
       .services = {testlan::Http(631, "CUPS/2.4 IPP/2.1"), {.port = 9100, .kind = Service::Kind::kSilent},
                    testlan::TLSHttp(8443, "/O=Printer Maker/CN=printer.home")},
       .filtered = {515}},
  };
  return o;
}

explore::ScanScope Scope() {
  return {.bindAddress = "192.168.77.10",
          .homeCIDR = "192.168.77.0/24",
          .approvedRanges = {"192.168.77.0/24"},
          .ownAddresses = {"192.168.77.10"}};
}

std::vector<explore::Result> Scan(const explore::Plan& plan) {
  explore::NetworkProber prober;
  prober.source = plan.source;
  prober.timeout = std::chrono::milliseconds(plan.request.timeoutMs);
  prober.banners = plan.request.banners;
  std::vector<explore::Result> results;
  explore::Run(std::stop_token(), prober, [&](explore::Result r) { results.push_back(std::move(r)); }, plan);
  return results;
}

std::string Nmap(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"/usr/bin/nmap", "-n", "-T4", "-oX", "-"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto out = base::RunCommand(args, std::chrono::minutes(3), 16 << 20);
  EXPECT_TRUE(out && out->status.Success()) << (out ? out->status.Describe() : out.error().Message());
  return out ? out->out : "";
}

class ScanLanTest : public testing::Test {
 protected:
  void SetUp() override {
    auto lan = testlan::Lan::Build(HomeNetwork());
    ASSERT_TRUE(lan) << lan.error().Message();
    lan_ = std::move(*lan);
  }
  std::unique_ptr<testlan::Lan> lan_;
};

TEST_F(ScanLanTest, FindsWhatNmapFinds) {
  // Hosts: a discovery sweep of the lower quarter of the network.
  auto sweep = explore::Prepare({.target = "192.168.77.0/26", .mode = "discovery", .timeoutMs = 300}, Scope());
  ASSERT_TRUE(sweep) << sweep.error().Message();
  std::set<std::string> reachable;
  for (const auto& r : Scan(*sweep)) {
    if (r.state == "reachable") reachable.insert(r.ip);
  }
  const auto nmapHosts = lantest::ParseNmapXML(Nmap({"-sn", "192.168.77.0/26"}));
  std::set<std::string> nmapReachable;
  for (const auto& [ip, host] : nmapHosts) {
    if (ip != "192.168.77.10") nmapReachable.insert(ip);
  }
  EXPECT_EQ(reachable, nmapReachable);
  EXPECT_EQ(reachable, (std::set<std::string>{"192.168.77.1", "192.168.77.20", "192.168.77.30", "192.168.77.40",
                                              "192.168.77.50"}));

  // Ports: the home set on every host found, with banners.
  explore::Request ports{.targets = {}, .mode = "ports", .portSet = "common", .banners = true};
  ports.targets.assign(reachable.begin(), reachable.end());
  auto plan = explore::Prepare(ports, Scope());
  ASSERT_TRUE(plan) << plan.error().Message();
  std::map<std::string, std::map<int, explore::Result>> open;
  for (auto& r : Scan(*plan)) {
    if (r.state == "open") open[r.ip][static_cast<int>(r.port)] = r;
  }
  std::vector<std::string> args = {"-sT", "-Pn", "-p", lantest::Join(plan->ports), "--script", "banner,ssl-cert"};
  args.insert(args.end(), reachable.begin(), reachable.end());
  const auto reference = lantest::ParseNmapXML(Nmap(args));
  ASSERT_EQ(reference.size(), reachable.size());

  for (const auto& [ip, host] : reference) {
    std::set<int> ours, theirs;
    for (const auto& [port, r] : open[ip]) ours.insert(port);
    for (const auto& [port, p] : host.open) theirs.insert(port);
    EXPECT_EQ(ours, theirs) << ip;
    for (const auto& [port, p] : host.open) {
      if (!open[ip].contains(port)) continue;
      const explore::Result& r = open[ip][port];
      if (!p.banner.empty()) {
        EXPECT_EQ(lantest::Printable(r.banner, false), lantest::Printable(p.banner, true)) << ip << ":" << port;
      }
      if (!p.commonName.empty()) {
        EXPECT_NE(r.banner.find("Subject: CN=" + p.commonName + ",O=" + p.organization + "\n"), std::string::npos)
            << ip << ":" << port << "\n" << r.banner;
      }
    }
  }

  // Each open service rated as the catalog says.
  const std::map<std::pair<std::string, int>, std::pair<std::string, std::string>> ratings = {
      {{"192.168.77.1", 80}, {"web", "Identified response"}},
      {{"192.168.77.1", 53}, {"dns", "Port hint \u00b7 service not confirmed"}},
      {{"192.168.77.20", 22}, {"ssh", "Protocol greeting"}},
      {{"192.168.77.20", 443}, {"web", "Identified response"}},
      {{"192.168.77.20", 8080}, {"web", "Identified response"}},
      {{"192.168.77.20", 873}, {"rsync", "Port hint \u00b7 service not confirmed"}},
      {{"192.168.77.30", 23}, {"telnet", "Port hint \u00b7 service not confirmed"}},
      {{"192.168.77.30", 80}, {"web", "Identified response"}},
      {{"192.168.77.30", 554}, {"camera", "Port hint \u00b7 service not confirmed"}},
      {{"192.168.77.40", 8008}, {"web", "Identified response"}},
      {{"192.168.77.40", 8009}, {"media", "Port hint \u00b7 service not confirmed"}},
      {{"192.168.77.40", 5555}, {"adb", "Port hint \u00b7 service not confirmed"}},
      {{"192.168.77.50", 631}, {"printer", "Port hint \u00b7 service not confirmed"}},
      {{"192.168.77.50", 9100}, {"printer", "Port hint \u00b7 service not confirmed"}},
      {{"192.168.77.50", 8443}, {"web", "Identified response"}},
  };
  size_t rated = 0;
  for (auto& [ip, ports] : open) {
    for (auto& [port, r] : ports) {
      core::AddPortRisk(r);
      auto want = ratings.find({ip, port});
      ASSERT_NE(want, ratings.end()) << ip << ":" << port;
      EXPECT_EQ(r.risk->id, want->second.first) << ip << ":" << port;
      EXPECT_EQ(r.risk->basis, want->second.second) << ip << ":" << port;
      ++rated;
    }
  }
  EXPECT_EQ(rated, ratings.size());

  // Every host answered with its own MAC: the neighbour table of this computer holds them.
  auto neighbours = base::RunCommand({"/usr/sbin/ip", "neigh", "show", "dev", testlan::Lan::kInterface},
                                     std::chrono::seconds(5), 1 << 20);
  ASSERT_TRUE(neighbours);
  EXPECT_NE(neighbours->out.find("192.168.77.50 lladdr 00:1b:a9:12:34:56"), std::string::npos) << neighbours->out;
  EXPECT_NE(neighbours->out.find("192.168.77.30 lladdr " + lan_->Mac("camera")), std::string::npos) << neighbours->out;
  auto link = lan_->RunIn("camera", {"/usr/sbin/ip", "-br", "link", "show", "eth0"});
  ASSERT_TRUE(link);
  EXPECT_NE(link->out.find(lan_->Mac("camera")), std::string::npos) << link->out;
}

}  // namespace
