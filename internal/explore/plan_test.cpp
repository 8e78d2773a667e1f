#include "explore/plan.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

namespace explore {
namespace {

ScanScope Home() {
  return {.bindAddress = "192.168.1.10",
          .homeCIDR = "192.168.1.0/24",
          .approvedRanges = {"192.168.1.0/24"},
          .ownAddresses = {"192.168.1.10", "10.9.0.1"}};
}

Request Discovery(std::string target) { return {.target = std::move(target), .mode = "discovery"}; }

TEST(PortSetsTest, CommonAndTopLists) {
  ASSERT_EQ(CommonPorts().size(), 75u);
  EXPECT_TRUE(std::is_sorted(CommonPorts().begin(), CommonPorts().end()));
  ASSERT_EQ(TopPorts().size(), 1000u);
  const std::set<int> top(TopPorts().begin(), TopPorts().end());
  EXPECT_EQ(top.size(), 1000u);
  EXPECT_EQ(*top.begin(), 1);
  EXPECT_EQ(*top.rbegin(), 65389);
  const std::vector<int> head(TopPorts().begin(), TopPorts().begin() + 20);
  EXPECT_EQ(head, (std::vector<int>{80, 23, 443, 21, 22, 25, 3389, 110, 445, 139, 143, 53, 135, 3306, 8080, 1723, 111,
                                    995, 993, 5900}));
  std::vector<int> missing;
  for (int p : CommonPorts()) {
    if (!top.contains(p)) missing.push_back(p);
  }
  EXPECT_EQ(missing, (std::vector<int>{1883, 2375, 2376, 6379, 8096, 8123, 8554, 8834, 8883, 11211, 32400}));
}

TEST(ParsePortsTest, NamedSets) {
  auto top250 = ParsePorts("top250", "");
  ASSERT_TRUE(top250);
  ASSERT_EQ(top250->size(), 250u);
  EXPECT_EQ(top250->front(), 80);
  EXPECT_EQ((*top250)[248], 161);
  EXPECT_EQ(top250->back(), 2602);
  auto all = ParsePorts("all", "ignored");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 65535u);
  EXPECT_EQ(all->back(), 65535);
  EXPECT_EQ(ParsePorts("top1000", "")->size(), 1000u);
  EXPECT_EQ(ParsePorts("common", "")->size(), 75u);
  EXPECT_EQ(ParsePorts("udp", "").error().Message(), "choose home, top 250, top 1000, all or custom ports");
}

TEST(ParsePortsTest, CustomLists) {
  auto ports = ParsePorts("custom", "22, 80,22,8000-8002 ");
  ASSERT_TRUE(ports) << ports.error().Message();
  EXPECT_EQ(*ports, (std::vector<int>{22, 80, 8000, 8001, 8002}));
  EXPECT_EQ(*ParsePorts("custom", "65535, 1 - 2"), (std::vector<int>{1, 2, 65535}));
  const struct {
    std::string text, error;
  } bad[] = {
      {"", "enter ports such as 22,80,443,8000-8100"},
      {std::string(4097, '1'), "enter ports such as 22,80,443,8000-8100"},
      {"90-80", "invalid port range"},
      {"1-2-3", "invalid port range"},
      {"80-70000", "invalid port range"},
      {"80-", "invalid port range"},
      {"0", "ports must be between 1 and 65535"},
      {"22,,80", "ports must be between 1 and 65535"},
      {"65536", "ports must be between 1 and 65535"},
      {"ssh", "ports must be between 1 and 65535"},
  };
  for (const auto& c : bad) {
    auto r = ParsePorts("custom", c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.error) << c.text;
  }
}

TEST(PrepareTest, ExpandsAHomeRange) {
  auto plan = Prepare(Discovery("  192.168.1.77/24 "), Home());
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->request.target, "192.168.1.0/24");
  EXPECT_EQ(plan->hosts.size(), 253u);
  EXPECT_EQ(plan->hosts.front().String(), "192.168.1.1");
  EXPECT_EQ(plan->hosts.back().String(), "192.168.1.254");
  EXPECT_EQ(std::count(plan->hosts.begin(), plan->hosts.end(), *base::IPAddr::Parse("192.168.1.10")), 0);
  EXPECT_EQ(plan->skippedHosts, 3);
  EXPECT_EQ(plan->total, 253);
  EXPECT_EQ(plan->source, "192.168.1.10");
  EXPECT_EQ(plan->request.timeoutMs, 800);

  Request withDecoys = Discovery("192.168.1.0/24");
  withDecoys.includeLocalDecoys = true;
  plan = Prepare(withDecoys, Home());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->skippedHosts, 2);
  EXPECT_EQ(plan->hosts.size(), 254u);
}

TEST(PrepareTest, RangeSizes) {
  ScanScope wide = Home();
  wide.homeCIDR = "192.168.0.0/16";
  wide.approvedRanges = {"192.168.0.0/16"};
  auto plan = Prepare(Discovery("192.168.4.0/22"), wide);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->hosts.size(), 1022u);
  EXPECT_EQ(Prepare(Discovery("192.168.0.0/21"), wide).error().Message(),
            "scan at most 1024 addresses at a time; choose a smaller CIDR");

  const ScanScope v6{.bindAddress = "fd00::10", .homeCIDR = "fd00::/64", .approvedRanges = {"fd00::/64"}};
  plan = Prepare(Discovery("fd00::/118"), v6);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->hosts.size(), 1024u);
  EXPECT_EQ(plan->skippedHosts, 0);
  EXPECT_EQ(plan->hosts.back().String(), "fd00::3ff");

  plan = Prepare(Discovery("192.168.1.10"), Home());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->hosts.size(), 1u);
  EXPECT_EQ(plan->skippedHosts, 0);
  plan = Prepare(Discovery("192.168.1.5/32"), Home());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->hosts.size(), 1u);
  EXPECT_EQ(plan->request.target, "192.168.1.5/32");
  plan = Prepare(Discovery("192.168.1.4/31"), Home());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->hosts.size(), 2u);
}

TEST(PrepareTest, LoopbackIsThisComputer) {
  auto plan = Prepare(Discovery("127.0.0.1"), Home());
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->source, "127.0.0.1");
  plan = Prepare(Discovery("::1"), Home());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->source, "::1");
}

TEST(PrepareTest, PortsModeCountsProbes) {
  Request r{.target = "192.168.1.0/29", .mode = "ports", .portSet = "all", .banners = true};
  ScanScope scope = Home();
  scope.ownAddresses.clear();
  auto plan = Prepare(r, scope);  // 6 hosts
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->total, 6 * 65535);
  EXPECT_TRUE(plan->request.banners);
  r.target = "192.168.1.0/28";  // 14 hosts
  EXPECT_EQ(Prepare(r, scope).error().Message(), "this scan exceeds 524288 probes; use fewer ports or a smaller network");

  Request list{.targets = {}, .mode = "ports", .portSet = "all"};
  for (int i = 1; i <= 9; ++i) list.targets.push_back("192.168.1." + std::to_string(i));
  EXPECT_EQ(Prepare(list, scope).error().Message(), "too many probes; select fewer devices or ports");
  list.targets.pop_back();
  plan = Prepare(list, scope);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->total, 524280);

  Request discovery{.target = "192.168.1.5", .mode = "discovery", .portSet = "common", .ports = "22", .banners = true};
  plan = Prepare(discovery, scope);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->ports.empty());
  EXPECT_TRUE(plan->request.portSet.empty());
  EXPECT_TRUE(plan->request.ports.empty());
  EXPECT_FALSE(plan->request.banners);
  Request badPorts{.target = "192.168.1.5", .mode = "ports", .portSet = "custom", .ports = "0"};
  EXPECT_EQ(Prepare(badPorts, scope).error().Message(), "ports must be between 1 and 65535");
}

TEST(PrepareTest, RefreshLists) {
  Request r{.targets = {"192.168.1.20", "192.168.1.5", "192.168.1.20"}, .mode = "discovery"};
  auto plan = Prepare(r, Home());
  ASSERT_TRUE(plan) << plan.error().Message();
  ASSERT_EQ(plan->hosts.size(), 2u);
  EXPECT_EQ(plan->hosts[0].String(), "192.168.1.20");
  EXPECT_EQ(plan->hosts[1].String(), "192.168.1.5");
  EXPECT_EQ(plan->total, 2);
  EXPECT_EQ(plan->request.timeoutMs, 800);
  EXPECT_EQ(plan->source, "192.168.1.10");
  r.timeoutMs = 249;
  EXPECT_EQ(Prepare(r, Home()).error().Message(), "timeout must be 250\u20133000 ms");
}

// Every refusal of Prepare with its message.
TEST(PrepareTest, Refusals) {
  ScanScope v4 = Home();
  ScanScope noBind = Home();
  noBind.bindAddress = "";
  ScanScope noApproved = Home();
  noApproved.approvedRanges.clear();
  Request tooMany{.mode = "discovery"};
  for (int i = 0; i < 1025; ++i) tooMany.targets.push_back("192.168.1.5");
  Request manyProbes{.mode = "ports", .portSet = "all"};
  for (int i = 1; i <= 9; ++i) manyProbes.targets.push_back("192.168.1." + std::to_string(i));
  const struct {
    const char* name;
    Request request;
    ScanScope scope;
    std::string error;
  } cases[] = {
      {"long target", Discovery(std::string(101, '1')), v4, "enter an IP address or CIDR"},
      {"mode", Request{.target = "192.168.1.5", .mode = "udp"}, v4, "choose discovery or port scan"},
      {"short timeout", Request{.target = "192.168.1.5", .mode = "discovery", .timeoutMs = 249}, v4,
       "timeout must be 250\u20133000 ms"},
      {"long timeout", Request{.target = "192.168.1.5", .mode = "discovery", .timeoutMs = 3001}, v4,
       "timeout must be 250\u20133000 ms"},
      {"zone", Discovery("fe80::1%eth0"), v4, "use an unscoped IPv4 or IPv6 address"},
      {"mapped", Discovery("::ffff:192.168.1.5"), v4, "use an unscoped IPv4 or IPv6 address"},
      {"name", Discovery("nas.local"), v4, "enter a literal IP address or CIDR, such as 192.168.1.0/24"},
      {"empty", Discovery(""), v4, "enter a literal IP address or CIDR, such as 192.168.1.0/24"},
      {"mapped prefix", Discovery("::ffff:192.168.1.0/120"), v4,
       "enter a literal IP address or CIDR, such as 192.168.1.0/24"},
      {"wide", Discovery("192.168.0.0/21"), v4, "scan at most 1024 addresses at a time; choose a smaller CIDR"},
      {"no bind", Discovery("192.168.1.5"), noBind, "select a home network in Settings"},
      {"link-local", Discovery("169.254.1.1"), v4, "Explore scans private home-network addresses only"},
      {"public", Discovery("203.0.113.5"), v4, "Explore scans private home-network addresses only"},
      {"loopback range", Discovery("127.0.0.0/30"), v4, "use a single address for a local computer scan"},
      {"loopback prefix", Discovery("127.0.0.1/32"), v4, "use a single address for a local computer scan"},
      {"other family", Discovery("fd00::5"), v4, "target must be on the selected home network (192.168.1.0/24)"},
      {"other network", Discovery("10.9.0.0/24"), v4, "target must be on the selected home network (192.168.1.0/24)"},
      {"not approved", Discovery("192.168.1.5"), noApproved, "target is outside your approved network ranges"},
      {"only own address", Discovery("192.168.1.10/32"), v4,
       "this range has no other device addresses; use a specific IP"},
      {"ports of a range", Request{.target = "192.168.1.0/28", .mode = "ports", .portSet = "custom", .ports = "x"}, v4,
       "ports must be between 1 and 65535"},
      {"probes of a range", Request{.target = "192.168.1.0/28", .mode = "ports", .portSet = "all"}, v4,
       "this scan exceeds 524288 probes; use fewer ports or a smaller network"},
      {"probes of a list", manyProbes, v4, "too many probes; select fewer devices or ports"},
      {"list and target", Request{.targets = {"192.168.1.5"}, .target = "192.168.1.6", .mode = "discovery"}, v4,
       "choose up to 1024 specific device addresses"},
      {"long list", tooMany, v4, "choose up to 1024 specific device addresses"},
      {"list mode", Request{.targets = {"192.168.1.5"}, .mode = "x"}, v4, "choose discovery or port scan"},
      {"list ports", Request{.targets = {"192.168.1.5"}, .mode = "ports", .portSet = "x"}, v4,
       "choose home, top 250, top 1000, all or custom ports"},
      {"list range", Request{.targets = {"192.168.1.0/30"}, .mode = "discovery"}, v4,
       "device lists accept literal addresses only"},
      {"list entry", Request{.targets = {"192.168.1.5", "203.0.113.1"}, .mode = "discovery"}, v4,
       "Explore scans private home-network addresses only"},
      {"list families", Request{.targets = {"127.0.0.1", "192.168.1.5"}, .mode = "discovery"}, v4,
       "use one address family and interface per refresh"},
  };
  for (const auto& c : cases) {
    auto plan = Prepare(c.request, c.scope);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().Message(), c.error) << c.name;
  }
}

TEST(PrepareTest, NeverTargetsOutsideTheScope) {
  // Every plan of a sweep of targets stays inside the home network's scope.
  ScanScope scope = Home();
  scope.approvedRanges = {"192.168.1.0/25"};
  const auto approved = *base::IPPrefix::Parse("192.168.1.0/25");
  for (int bits = 22; bits <= 32; ++bits) {
    for (const char* base : {"192.168.1.0", "192.168.1.128", "192.168.0.0", "10.0.0.0", "127.0.0.1"}) {
      auto plan = Prepare(Discovery(std::string(base) + "/" + std::to_string(bits)), scope);
      if (!plan) continue;
      for (const auto& h : plan->hosts) EXPECT_TRUE(approved.Contains(h)) << base << "/" << bits << " " << h.String();
    }
  }
}

TEST(PortPresetsTest, FiveChoices) {
  const auto presets = PortPresets();
  ASSERT_EQ(presets.size(), 5u);
  EXPECT_EQ(base::json::Encode(presets[0]),
            "{\"id\":\"common\",\"label\":\"Home \\u0026 IoT \u00b7 75\",\"count\":75,\"description\":\"Home services, "
            "cameras, media and smart devices.\"}");
  EXPECT_EQ(presets[3].count, 65535);
  EXPECT_EQ(presets[4].id, "custom");
}

}  // namespace
}  // namespace explore
