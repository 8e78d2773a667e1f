#include <gtest/gtest.h>

#include "core/inventory/inventory_fixture.h"

namespace core {
namespace {

using MergeTest = InventoryTest;

TEST_F(MergeTest, OnlyContactCreatesDevices) {
  // A neighbour-table sighting of a new MAC: a device not seen answering, one plain address.
  ASSERT_TRUE(Merge("neighbor-cache", Host("192.168.1.20", "3C:22:FB:0A:0B:0C", false), t0_));
  // An SSDP answer from an address with no known MAC: a provisional record.
  ASSERT_TRUE(Merge("ssdp", Host("192.168.1.30"), t0_));
  // A scanned host that did not respond and has no MAC, and an address that does not parse.
  ASSERT_TRUE(Merge("scan", Host("192.168.1.40", "", false), t0_, "job"));
  ASSERT_TRUE(Merge("ssdp", Host("not-an-address"), t0_));

  const auto devices = Devices();
  ASSERT_EQ(devices.size(), 2u);
  const InventoryDevice& n = devices[0].mac.empty() ? devices[1] : devices[0];
  const InventoryDevice& p = devices[0].mac.empty() ? devices[0] : devices[1];
  EXPECT_EQ(n.mac, "3c:22:fb:0a:0b:0c");
  EXPECT_EQ(n.id, InventoryID(kNet, "192.168.1.20", "3c:22:fb:0a:0b:0c"));
  EXPECT_EQ(n.sources, std::vector<std::string>{"neighbor-cache"});
  EXPECT_TRUE(n.lastSeen.IsZero());
  ASSERT_EQ(n.addresses.size(), 1u);
  EXPECT_TRUE(n.addresses[0].lastResponse.IsZero());
  EXPECT_EQ(n.macAssignment, "universal");
  EXPECT_EQ(Changes(n.id), std::vector<std::string>{"device"});
  EXPECT_EQ(p.ip, "192.168.1.30");
  EXPECT_EQ(p.lastSeen, t0_);
}

TEST_F(MergeTest, TheDeviceLimitStopsCreationButNotUpdates) {
  ASSERT_TRUE(Merge("ssdp", Host("192.168.1.2", "00:11:22:33:44:55"), t0_));
  ASSERT_TRUE(Sql()->Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<4095) INSERT INTO "
      "inventory_devices(id,network,ip,mac,observed,data) SELECT 'filler'||i,'other','10.0.0.'||i,'',0,'{}' FROM n"));
  ASSERT_TRUE(Merge("ssdp", Host("192.168.1.3", "00:11:22:33:44:66"), t0_));
  EXPECT_EQ(Count("SELECT count(*) FROM inventory_devices"), 4096);
  ScanHost known = Host("192.168.1.2", "00:11:22:33:44:55");
  known.name = "still-updated";
  ASSERT_TRUE(Merge("mdns", known, t0_.Add(1s)));
  EXPECT_EQ(Devices("network='" + std::string(kNet) + "'").front().name, "still-updated");
}

TEST_F(MergeTest, AProvisionalRecordFoldsIntoTheDeviceItsJobIdentifies) {
  const std::string ip = "192.168.1.50";
  // Seen first without MAC, with an open port.
  ScanHost early = Host(ip);
  early.ports = {Port(22, "open", t0_, "SSH")};
  ASSERT_TRUE(Merge("scan", early, t0_, "job1"));
  const std::string provisional = Only().id;
  // Two minutes later the same job knows the MAC.
  ScanHost later = Host(ip, "00:11:22:33:44:55");
  later.identityAt = later.seenAt = later.checkedAt = t0_.Add(2min);
  ASSERT_TRUE(Merge("scan", later, t0_, "job1"));
  const InventoryDevice d = Only();
  EXPECT_EQ(d.mac, "00:11:22:33:44:55");
  EXPECT_EQ(d.id, provisional);  // the record became the device, history and all
  EXPECT_EQ(Services(d.id).size(), 1u);
}

TEST_F(MergeTest, FoldingIntoAKnownDeviceMovesServicesAndHistory) {
  const std::string ip = "192.168.1.50", mac = "00:11:22:33:44:55";
  ScanHost known = Host(ip, mac);
  known.ports = {Port(80, "open", t0_.Add(-(1h)), "HTTP")};
  ASSERT_TRUE(Merge("scan", known, t0_.Add(-(1h)), "job0"));
  ScanHost early = Host(ip);
  early.ports = {Port(22, "open", t0_, "SSH"), Port(80, "open", t0_, "HTTP")};
  ASSERT_TRUE(Merge("scan", early, t0_, "job1"));
  ASSERT_EQ(Devices().size(), 2u);
  ScanHost later = Host(ip, mac);
  later.identityAt = t0_.Add(2min);
  ASSERT_TRUE(Merge("scan", later, t0_, "job1"));

  const InventoryDevice d = Only();
  EXPECT_EQ(d.id, InventoryID(kNet, ip, mac));
  EXPECT_EQ(d.firstSeen, t0_.Add(-(1h)));
  std::vector<int64_t> ports;
  for (const auto& s : Services(d.id)) ports.push_back(s.result.port);
  EXPECT_EQ(ports, (std::vector<int64_t>{22, 80}));
  // Port 80 was known already: only the provisional record's "TCP 22" news moves, its "device"
  // entry goes with it.
  EXPECT_EQ(Changes(d.id), (std::vector<std::string>{"device", "service-new", "service-new"}));
  EXPECT_EQ(Count("SELECT count(*) FROM inventory_changes"), 3);
}

TEST_F(MergeTest, ARecordOfAnEarlierJobIsNotFolded) {
  const std::string ip = "192.168.1.50";
  ASSERT_TRUE(Merge("scan", Host(ip), t0_, "job1"));
  ScanHost later = Host(ip, "00:11:22:33:44:55");
  later.identityAt = t0_.Add(1min);
  ASSERT_TRUE(Merge("scan", later, t0_.Add(1min), "job2"));
  EXPECT_EQ(Devices().size(), 2u);
}

TEST_F(MergeTest, PortHistoryAcrossScans) {
  const std::string mac = "00:11:22:33:44:55";
  struct Step {
    const char* state;
    std::vector<std::string> changes;
    size_t events;
  };
  const Step steps[] = {
      {"open", {"device", "service-new"}, 1},
      {"closed", {"device", "service-new", "service-closed"}, 0},
      {"no-response", {"device", "service-new", "service-closed"}, 0},
      {"open", {"device", "service-new", "service-closed", "service-open"}, 1},
  };
  base::Time at = t0_;
  for (const Step& step : steps) {
    ScanHost h = Host("192.168.1.20", mac);
    h.probes = {Port(22, step.state, at)};
    std::vector<Event> events;
    ASSERT_TRUE(Merge("scan", h, at, "job", &events));
    const InventoryDevice d = Only();
    EXPECT_EQ(Changes(d.id), step.changes) << step.state;
    EXPECT_EQ(events.size(), step.events) << step.state;
    EXPECT_EQ(Services(d.id).at(0).result.state, step.state);
    at = at.Add(1min);
  }
  const InventoryService s = Services(Only().id).at(0);
  EXPECT_EQ(s.lastDefiniteState, "open");
  EXPECT_EQ(s.firstSeen, t0_);
}

TEST_F(MergeTest, ResultsThatMayNotChangeAService) {
  const std::string mac = "00:11:22:33:44:55";
  ScanHost h = Host("192.168.1.20", mac);
  h.probes = {Port(23, "closed", t0_), Port(22, "open", t0_.Add(1min), "SSH", true, "SSH-2.0-OpenSSH_9.2")};
  ASSERT_TRUE(Merge("scan", h, t0_, "job"));
  const std::string id = Only().id;
  ASSERT_EQ(Services(id).size(), 1u);  // a port that is not stored and not open is not kept
  // An older result, and an unconfirmed name over a confirmed one.
  h.probes = {Port(22, "closed", t0_)};
  ASSERT_TRUE(Merge("scan", h, t0_, "job"));
  h.probes = {Port(22, "open", t0_.Add(2min), "HTTP")};
  ASSERT_TRUE(Merge("scan", h, t0_, "job"));
  InventoryService s = Services(id).at(0);
  EXPECT_EQ(s.result.state, "open");
  EXPECT_EQ(s.result.service, "SSH");
  EXPECT_TRUE(s.result.confirmed);
  // A confirmed name replaces any name; a changed banner is news only over a stored banner.
  h.probes = {Port(22, "open", t0_.Add(3min), "OpenSSH", true, "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3")};
  ASSERT_TRUE(Merge("scan", h, t0_, "job"));
  s = Services(id).at(0);
  EXPECT_EQ(s.result.service, "OpenSSH");
  EXPECT_EQ(Changes(id), (std::vector<std::string>{"device", "service-new", "service-changed"}));
  EXPECT_TRUE(Only().os.has_value());
}

TEST_F(MergeTest, BannersAreCutAndChangesNeedAnEarlierBanner) {
  ScanHost h = Host("192.168.1.20", "00:11:22:33:44:55");
  h.probes = {Port(80, "open", t0_, "HTTP")};
  ASSERT_TRUE(Merge("scan", h, t0_, "job"));
  h.probes = {Port(80, "open", t0_.Add(1min), "HTTP", false, std::string(3000, 'b'))};
  ASSERT_TRUE(Merge("scan", h, t0_, "job"));
  const InventoryDevice d = Only();
  const InventoryService s = Services(d.id).at(0);
  EXPECT_EQ(s.result.banner.size(), 2048u);
  EXPECT_TRUE(s.result.truncated);
  EXPECT_EQ(s.bannerAt, t0_.Add(1min));
  EXPECT_EQ(Changes(d.id), (std::vector<std::string>{"device", "service-new"}));
}

TEST_F(MergeTest, TheServiceLimitMarksTheDevice) {
  ScanHost h = Host("192.168.1.20", "00:11:22:33:44:55");
  for (int p = 1; p <= 513; ++p) h.probes.push_back(Port(p, "open", t0_));
  ASSERT_TRUE(Merge("scan", h, t0_, "job"));
  const InventoryDevice d = Only();
  EXPECT_TRUE(d.limited);
  EXPECT_EQ(Services(d.id).size(), 512u);
  // Existing ports keep updating.
  h.probes = {Port(1, "closed", t0_.Add(1min))};
  ASSERT_TRUE(Merge("scan", h, t0_, "job"));
  EXPECT_EQ(Services(d.id).at(0).result.state, "closed");
}

TEST_F(MergeTest, AddressSourceAndTextLimits) {
  const std::string mac = "00:11:22:33:44:55";
  for (int i = 1; i <= 33; ++i) {
    ASSERT_TRUE(Merge("ssdp", Host("192.168.1." + std::to_string(i), mac), t0_.Add(std::chrono::seconds(i))));
  }
  for (const char* source : {"a", "b", "c", "d", "e", "f", "g", "h"}) ASSERT_TRUE(Merge(source, Host("192.168.1.33", mac), t0_.Add(1min)));
  ScanHost named = Host("192.168.1.33", mac);
  named.name = std::string(300, 'n');
  named.vendor = "Vendor";
  ASSERT_TRUE(Merge("mdns", named, t0_.Add(2min)));
  const InventoryDevice d = Only();
  ASSERT_EQ(d.addresses.size(), 32u);
  EXPECT_EQ(d.addresses.front().ip, "192.168.1.2");
  EXPECT_EQ(d.sources.size(), 8u);
  EXPECT_EQ(d.sources.front(), "ssdp");
  EXPECT_EQ(std::count(d.sources.begin(), d.sources.end(), "mdns"), 0);
  EXPECT_EQ(d.name.size(), 253u);
  EXPECT_EQ(d.vendor, "Vendor");
  const auto changes = Changes(d.id);
  EXPECT_EQ(std::count(changes.begin(), changes.end(), "address"), 32);

  // A locally administered MAC never keeps a vendor.
  ScanHost local = Host("192.168.1.99", "3e:22:fb:0a:0b:0c");
  local.vendor = "Vendor";
  ASSERT_TRUE(Merge("mdns", local, t0_));
  EXPECT_EQ(Devices("mac='3e:22:fb:0a:0b:0c'").at(0).vendor, "");
  EXPECT_EQ(Devices("mac='3e:22:fb:0a:0b:0c'").at(0).macAssignment, "local");
}

TEST_F(MergeTest, PruningRemovesWhatRetentionSaysAndNothingMore) {
  const base::Time now = base::Now();
  ScanHost old = Host("192.168.1.20", "00:11:22:33:44:55");
  old.probes = {Port(22, "open", now.Add(-(24h * 181)), "SSH", true, "SSH-2.0-old")};
  ASSERT_TRUE(Merge("scan", old, now.Add(-(24h * 181)), "job"));
  ScanHost recent = Host("192.168.1.21", "00:11:22:33:44:66");
  recent.probes = {Port(22, "open", now.Add(-(24h * 31)), "SSH", true, "SSH-2.0-stale"),
                   Port(80, "open", now.Add(-(24h * 2)), "HTTP", false, "HTTP/1.0 200 OK")};
  ASSERT_TRUE(Merge("scan", recent, now.Add(-(24h * 2)), "job"));
  ASSERT_TRUE(Sql()->Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5002) INSERT INTO "
      "inventory_changes(id,device,at,data) SELECT 'c'||i,?,?,'{}' FROM n",
      InventoryID(kNet, "", "00:11:22:33:44:66"), now.Add(-1h).UnixMilli()));
  // Retention 0 counts as 30 days.
  PruneInventory(*store_, 0);
  EXPECT_EQ(Devices().size(), 1u);
  EXPECT_EQ(Count("SELECT count(*) FROM inventory_services WHERE device NOT IN (SELECT id FROM inventory_devices)"), 0);
  const auto services = Services(Only().id);
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].result.banner, "");         // older than the retention: cleared
  EXPECT_EQ(services[1].result.banner, "HTTP/1.0 200 OK");  // within it: kept
  EXPECT_EQ(Count("SELECT count(*) FROM inventory_changes"), 5000);
  EXPECT_EQ(Count("SELECT count(*) FROM inventory_changes WHERE at<" + std::to_string((now.Add(-(24h * 30))).UnixMilli())), 0);
}

}  // namespace
}  // namespace core
