// The inventory's listings, details, labels, address ownership and counters, and the device
// alerts and exposure views computed from it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "core/inventory/inventory_fixture.h"

namespace core {
namespace {

constexpr char kOther[] = "v2:ffeeddccbbaa99887766554433221100";

class QueriesTest : public InventoryTest {
 protected:
  std::vector<std::string> Listed(std::string_view search, std::string_view network = kNet) {
    auto list = InventoryDevices(*store_, network, search);
    EXPECT_TRUE(list) << (list ? "" : list.error().Message());
    std::vector<std::string> ips;
    for (const auto& d : list.value_or(std::vector<InventoryDevice>{})) ips.push_back(d.ip + (d.mac.empty() ? "?" : ""));
    return ips;
  }
  // An incident as the recording path stores it.
  void AddIncident(const std::string& id, const std::string& source, const std::string& mac, const std::string& network,
                   base::Time first, base::Time last, std::string origin = "", std::string severity = "medium",
                   bool synthetic = false) {
    Incident i;
    i.id = id;
    i.sourceIp = source;
    i.sourceMac = mac;
    i.networkId = network;
    i.origin = std::move(origin);
    i.severity = std::move(severity);
    i.status = "new";
    i.firstSeen = first;
    i.lastSeen = last;
    i.count = 1;
    i.summary = "Contact";
    i.synthetic = synthetic;
    ASSERT_TRUE(Sql()->Exec("INSERT INTO incidents(id,source,mac,updated,synthetic,data) VALUES(?,?,?,?,?,?)", id,
                            source, mac, last.UnixMilli(), synthetic ? 1 : 0, base::json::Encode(i)));
  }
  InventoryDevice Stored(const std::string& where) {
    auto all = Devices(where);
    EXPECT_EQ(all.size(), 1u) << where;
    return all.empty() ? InventoryDevice{} : all.front();
  }
};

TEST_F(QueriesTest, SearchMatchesTextsLiterallyAndWithoutCase) {
  ScanHost nas = Host("192.168.1.20", "00:11:22:33:44:55");
  nas.name = "NAS-50%";
  nas.ports = {Port(8096, "open", t0_, "Jellyfin", false, "Server: Kestrel")};
  ASSERT_TRUE(Merge("scan", nas, t0_, "job"));
  ASSERT_TRUE(Merge("ssdp", Host("192.168.1.21", "3e:22:fb:0a:0b:0c"), t0_.Add(1s)));
  ScanHost moved = Host("192.168.1.30", "00:11:22:33:44:77");
  ASSERT_TRUE(Merge("ssdp", moved, t0_.Add(2s)));
  moved.ip = "192.168.1.31";
  ASSERT_TRUE(Merge("ssdp", moved, t0_.Add(3s)));
  ASSERT_TRUE(Merge("ssdp", Host("192.168.1.40", "00:11:22:33:44:88"), t0_.Add(3s)));

  // Newest observation first, ties by id.
  const std::vector<std::string> all = Listed("");
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3], "192.168.1.20");
  EXPECT_EQ(Listed("nas-50%"), std::vector<std::string>{"192.168.1.20"});
  EXPECT_TRUE(Listed("nas-5_%").empty());
  EXPECT_TRUE(Listed("50x").empty());
  EXPECT_EQ(Listed("RANDOMIZED"), std::vector<std::string>{"192.168.1.21"});
  EXPECT_EQ(Listed("8096"), std::vector<std::string>{"192.168.1.20"});
  EXPECT_EQ(Listed("kestrel"), std::vector<std::string>{"192.168.1.20"});
  EXPECT_EQ(Listed("192.168.1.30"), std::vector<std::string>{"192.168.1.31"});
  EXPECT_TRUE(Listed("", kOther).empty());
}

TEST_F(QueriesTest, ASupersededProvisionalRecordIsHiddenWithinItsNetwork) {
  ASSERT_TRUE(Merge("ssdp", Host("192.168.1.20"), t0_));
  ASSERT_TRUE(Merge("ssdp", Host("192.168.1.20", "00:11:22:33:44:55"), t0_.Add(1s)));
  ASSERT_TRUE(Merge("ssdp", Host("192.168.1.30"), t0_));
  EXPECT_EQ(Listed(""), (std::vector<std::string>{"192.168.1.20", "192.168.1.30?"}));
  EXPECT_EQ(Listed("", "").size(), 3u);  // every network, nothing hidden
  Config cfg;
  cfg.bindInterface = "eth0";
  cfg.bindAddress = "192.168.1.10";
  cfg.networkFingerprint = kNet;
  EXPECT_EQ(InventoryStats(*store_, cfg).devices, 2);
  auto known = DiscoveryDevices(*store_, kNet);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->size(), 2u);
}

TEST_F(QueriesTest, ListingsSummariseServicesAndDetailsHoldThemAll) {
  ScanHost h = Host("192.168.1.20", "00:11:22:33:44:55");
  for (int p = 1; p <= 20; ++p) h.probes.push_back(Port(1000 + p, "open", t0_));
  h.probes.push_back(Port(23, "open", t0_, "Telnet"));
  h.probes.push_back(Port(23, "closed", t0_.Add(1s)));
  h.probes.push_back(Port(9001, "open", t0_, "", false, "hello"));
  ASSERT_TRUE(Merge("scan", h, t0_, "job"));
  auto list = InventoryDevices(*store_, kNet, "");
  ASSERT_TRUE(list);
  const InventoryDevice& d = list->at(0);
  EXPECT_EQ(d.serviceCount, 22);
  EXPECT_EQ(d.openPortCount, 21);
  ASSERT_EQ(d.services.size(), 8u);
  EXPECT_EQ(d.services[0].result.port, 1001);
  EXPECT_EQ(d.recentChanges, 24);
  // The closed Telnet port adds no risk; the strongest open rating is the unknown service's.
  ASSERT_TRUE(d.risk);
  EXPECT_EQ(d.risk->id, "unknown");
  for (const auto& s : d.services) EXPECT_EQ(s.result.banner, "");

  auto detail = ReadInventoryDetail(*store_, d.id);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->services.size(), 22u);
  EXPECT_EQ(detail->device.serviceCount, 22);
  EXPECT_EQ(detail->changes.size(), 24u);
  EXPECT_EQ(detail->services.back().result.banner, "hello");

  // 70 changes: the 50 newest.
  {
    auto db = Sql();
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(db->Exec("INSERT INTO inventory_changes(id,device,at,data) VALUES(?,?,?,?)", fmt::format("x{:02}", i),
                           d.id, t0_.Add(1h).UnixMilli() + i, R"({"kind":"address"})"));
    }
  }
  detail = ReadInventoryDetail(*store_, d.id);
  ASSERT_TRUE(detail);
  ASSERT_EQ(detail->changes.size(), 50u);
  EXPECT_EQ(detail->changes.front().kind, "address");
  ASSERT_TRUE(Sql()->Exec("DELETE FROM inventory_devices"));
  EXPECT_FALSE(ReadInventoryDetail(*store_, d.id));
}

TEST_F(QueriesTest, LabelsWinOverTheLegacyListOnceSet) {
  const std::string mac = "00:11:22:33:44:55";
  store_->ObserveDevice("192.168.1.20", mac, "", "");
  ASSERT_TRUE(store_->LabelDevice(mac, "Old name"));
  ASSERT_TRUE(Merge("ssdp", Host("192.168.1.20", mac), t0_));
  const std::string id = Stored("1").id;
  EXPECT_EQ(InventoryDevices(*store_, kNet, "")->at(0).label, "Old name");
  EXPECT_EQ(Listed("old name"), std::vector<std::string>{"192.168.1.20"});

  for (const std::string& bad : {std::string(101, 'x'), std::string("two\nlines"), std::string("a\0b", 3),
                                 std::string("\x1b[2Jcleared"), std::string("tab\tinside"), std::string("del\x7f"),
                                 std::string("csi\xc2\x9b" "2J")}) {
    auto refused = LabelInventoryDevice(*store_, id, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "use a device name of up to 100 characters");
  }
  ASSERT_TRUE(LabelInventoryDevice(*store_, id, "  " + std::string(100, 'k') + "  "));
  EXPECT_EQ(InventoryDevices(*store_, kNet, "")->at(0).label, std::string(100, 'k'));
  ASSERT_TRUE(LabelInventoryDevice(*store_, id, ""));
  EXPECT_EQ(InventoryDevices(*store_, kNet, "")->at(0).label, "");
  EXPECT_EQ(store_->Devices().at(0).label, "");
  // A later merge keeps the label.
  ASSERT_TRUE(Merge("ssdp", Host("192.168.1.20", mac), t0_.Add(1min)));
  EXPECT_TRUE(Stored("1").labelSet);
  EXPECT_FALSE(LabelInventoryDevice(*store_, "missing", "x"));
}

TEST_F(QueriesTest, AnAddressAnotherDeviceAnsweredAtLaterIsReassigned) {
  ASSERT_TRUE(Merge("ssdp", Host("192.168.1.20", "00:11:22:33:44:55"), t0_));
  ASSERT_TRUE(Merge("ssdp", Host("192.168.1.21", "00:11:22:33:44:55"), t0_.Add(1min)));
  ASSERT_TRUE(Merge("ssdp", Host("192.168.1.20", "00:11:22:33:44:66"), t0_.Add(2min)));
  ASSERT_TRUE(Merge("ssdp", Host("192.168.1.20"), t0_.Add(3min)));
  auto list = InventoryDevices(*store_, "", "");
  ASSERT_TRUE(list);
  for (const InventoryDevice& d : *list) {
    if (d.mac == "00:11:22:33:44:55") {
      EXPECT_FALSE(d.addressReassigned);  // its current address is .21
      ASSERT_EQ(d.addresses.size(), 2u);
      EXPECT_EQ(d.addresses[0].ip, "192.168.1.21");
      EXPECT_TRUE(d.addresses[1].reassigned);
    } else {
      EXPECT_FALSE(d.addressReassigned) << d.ip;  // the owner itself, and a MAC-less record
      for (const auto& a : d.addresses) EXPECT_FALSE(a.reassigned);
    }
  }
}

TEST_F(QueriesTest, DeviceAlertsMatchByMacOrByAnAddressHeldAlone) {
  const std::string mac = "00:11:22:33:44:55";
  ASSERT_TRUE(Merge("ssdp", Host("192.168.1.20", mac), t0_));
  ASSERT_TRUE(Merge("ssdp", Host("192.168.1.20", mac), t0_.Add(1h)));
  const InventoryDevice d = Stored("mac='" + mac + "'");
  AddIncident("by-mac", "192.168.9.9", "00:11:22:33:44:55", kNet, t0_, t0_.Add(1min), "", "info");
  AddIncident("by-mac-case", "192.168.9.9", "00:11:22:33:44:55", kNet, t0_, t0_.Add(2min), "", "high");
  ASSERT_TRUE(Sql()->Exec("UPDATE incidents SET mac=upper(mac) WHERE id='by-mac-case'"));
  AddIncident("legacy-mac", "192.168.1.20", mac, "", t0_, t0_.Add(3min));
  AddIncident("legacy-elsewhere", "192.168.9.9", mac, "", t0_, t0_.Add(3min));
  AddIncident("address", "192.168.1.20", "", kNet, t0_.Add(10min), t0_.Add(20min), "discovery", "info");
  AddIncident("after-hold", "192.168.1.20", "", kNet, t0_.Add(10min), t0_.Add(2h));
  AddIncident("test", "192.168.1.20", mac, kNet, t0_, t0_.Add(1min), "", "high", true);
  AddIncident("other-net", "192.168.1.20", "", kOther, t0_.Add(10min), t0_.Add(20min));

  auto page = DeviceAlerts(*store_, 0, d);
  ASSERT_TRUE(page) << page.error().Message();
  std::map<std::string, std::string> matched, origins;
  for (const DeviceAlert& a : page->items) {
    matched[a.id] = a.match;
    origins[a.id] = a.origin;
  }
  EXPECT_EQ(matched, (std::map<std::string, std::string>{{"address", "address"},
                                                           {"by-mac", "mac"},
                                                           {"by-mac-case", "mac"},
                                                           {"legacy-mac", "legacy-mac"}}));
  EXPECT_EQ(origins["legacy-mac"], "decoy");
  EXPECT_EQ(origins["address"], "discovery");
  EXPECT_EQ(page->total, 4);
  EXPECT_FALSE(page->hasMore);
  auto summary = store_->WithConnection([&](Conn& c) -> base::Status {
    auto s = ReadDeviceAlertSummary(c, d);
    if (!s) return std::unexpected(s.error());
    EXPECT_EQ(s->decoy, 3);
    EXPECT_EQ(s->discovery, 1);
    EXPECT_EQ(s->unresolved, 3);
    EXPECT_EQ(s->severity, "high");
    EXPECT_EQ(s->lastSeen, t0_.Add(3min));
    return {};
  });
  ASSERT_TRUE(summary);

  // A second device that held the address meanwhile takes the address match away; a device of
  // another network with the MAC takes the legacy match away.
  ASSERT_TRUE(Merge("ssdp", Host("192.168.1.20", "00:11:22:33:44:66"), t0_.Add(15min)));
  ASSERT_TRUE(Merge("ssdp", Host("10.0.0.5", mac), t0_, "", nullptr, false, kOther));
  page = DeviceAlerts(*store_, 0, Stored("mac='" + mac + "' AND network='" + kNet + "'"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 2);

  EXPECT_EQ(DeviceAlerts(*store_, 1'000'001, d).error().Message(), "invalid alert offset");
  EXPECT_TRUE(DeviceAlerts(*store_, 1'000'000, d));
  const auto none = DeviceAlerts(*store_, 0, InventoryDevice{});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total, 0);
}

TEST_F(QueriesTest, AlertPagesHoldTwentyIncidents) {
  const std::string mac = "00:11:22:33:44:55";
  ASSERT_TRUE(Merge("ssdp", Host("192.168.1.20", mac), t0_));
  for (int i = 0; i < 45; ++i) {
    AddIncident(fmt::format("i{:02}", i), "192.168.9.9", mac, kNet, t0_, t0_.Add(std::chrono::seconds(i)));
  }
  const InventoryDevice d = Stored("1");
  auto page = DeviceAlerts(*store_, 40, d);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->items.size(), 5u);
  EXPECT_FALSE(page->hasMore);
  page = DeviceAlerts(*store_, 20, d);
  EXPECT_EQ(page->items.size(), 20u);
  EXPECT_TRUE(page->hasMore);
  EXPECT_EQ(page->items.front().id, "i24");
}

TEST_F(QueriesTest, ExposureCountsVisibleServicesPerPort) {
  ScanHost a = Host("192.168.1.20", "00:11:22:33:44:55");
  a.probes = {Port(22, "open", t0_, "SSH", true, "SSH-2.0-OpenSSH_9.2"), Port(8080, "open", t0_, "HTTP")};
  a.probes[1].localDecoy = true;
  ASSERT_TRUE(Merge("scan", a, t0_, "job"));
  ScanHost b = Host("192.168.1.21", "00:11:22:33:44:66");
  b.probes = {Port(22, "open", t0_.Add(-(24h * 8)), "ssh-ish")};
  ASSERT_TRUE(Merge("scan", b, t0_, "job"));
  // A MAC-less record at an identified device's address, seen earlier: hidden.
  ScanHost hidden = Host("192.168.1.20");
  hidden.probes = {Port(23, "open", t0_.Add(-1h), "Telnet")};
  ASSERT_TRUE(Merge("scan", hidden, t0_.Add(-1h), "old"));
  for (int i = 0; i < 9; ++i) {
    ScanHost n = Host("192.168.1." + std::to_string(100 + i), fmt::format("00:11:22:33:55:{:02x}", i));
    n.probes = {Port(9999, "open", t0_, "svc" + std::to_string(i))};
    ASSERT_TRUE(Merge("scan", n, t0_, "job"));
  }

  auto summary = ReadExposureSummary(*store_, kNet);
  ASSERT_TRUE(summary) << summary.error().Message();
  EXPECT_EQ(summary->endpoints, 12);
  EXPECT_EQ(summary->devices, 11);
  EXPECT_EQ(summary->localDecoys, 1);
  EXPECT_EQ(summary->older, 1);
  ASSERT_EQ(summary->groups.size(), 3u);
  const ExposureGroup& ssh = summary->groups[0];
  EXPECT_EQ(ssh.port, 22);
  EXPECT_EQ(ssh.devices, 2);
  EXPECT_EQ(ssh.identified, 1);
  EXPECT_EQ(ssh.service, "SSH");
  ASSERT_EQ(ssh.identities.size(), 2u);
  EXPECT_TRUE(ssh.identities[0].confirmed);
  EXPECT_EQ(ssh.riskCounts.at("medium"), 2);
  EXPECT_EQ(ssh.risk->id, "ssh");
  EXPECT_EQ(ssh.older, 1);
  const ExposureGroup& decoy = summary->groups[1];
  EXPECT_EQ(decoy.risk->id, "local-decoy");
  EXPECT_EQ(decoy.riskCounts.at("info"), 1);
  EXPECT_EQ(summary->groups[2].identities.size(), 8u);
  EXPECT_EQ(summary->groups[2].devices, 9);
  EXPECT_EQ(*ExposureCount(*store_, kNet), 12);
  EXPECT_EQ(*ExposureCount(*store_, kOther), 0);

  auto detail = ReadExposureDetail(*store_, kNet, 22, 0);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->total, 2);
  ASSERT_EQ(detail->endpoints.size(), 2u);
  EXPECT_EQ(detail->endpoints[0].device.ip, "192.168.1.20");  // seen last first
  EXPECT_EQ(detail->endpoints[0].service.result.risk->id, "ssh");
  EXPECT_TRUE(ReadExposureDetail(*store_, kNet, 23, 0)->endpoints.empty());
  EXPECT_TRUE(ReadExposureDetail(*store_, kNet, 22, 5)->endpoints.empty());
}

// The summary's totals and groups, and the detail's total and rows, each come from one snapshot
// while another connection keeps opening and closing the port's services.
TEST_F(QueriesTest, ExposureViewsAgreeWithThemselvesWhileWritersCommit) {
  for (int i = 0; i < 9; ++i) {
    ScanHost n = Host("192.168.1." + std::to_string(100 + i), fmt::format("00:11:22:33:55:{:02x}", i));
    n.probes = {Port(9999, "open", t0_, "svc")};
    ASSERT_TRUE(Merge("scan", n, t0_, "job"));
  }
  std::atomic<bool> done = false;
  std::jthread writer([&] {
    auto db = Sql();
    while (!done) {
      (void)db->Exec(
          "UPDATE inventory_services SET data=json_set(data,'$.state',CASE json_extract(data,'$.state') WHEN 'open' "
          "THEN 'closed' ELSE 'open' END) WHERE port=9999");
    }
  });
  int split_summaries = 0, split_details = 0;
  for (int i = 0; i < 1500; ++i) {
    auto summary = ReadExposureSummary(*store_, kNet);
    auto detail = ReadExposureDetail(*store_, kNet, 9999, 0);
    ASSERT_TRUE(summary && detail);
    int64_t grouped = 0;
    for (const ExposureGroup& g : summary->groups) grouped += g.devices;
    split_summaries += summary->endpoints != grouped;
    split_details += detail->total != static_cast<int64_t>(detail->endpoints.size());
  }
  done = true;
  EXPECT_EQ(split_summaries, 0);
  EXPECT_EQ(split_details, 0);
}

}  // namespace
}  // namespace core
