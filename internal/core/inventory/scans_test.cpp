// Scan saves: the job and its hosts, the inventory merge and the port-open events, parked while
// their host's MAC is unknown.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/inventory/inventory_fixture.h"
#include "core/store/sqlite.h"

namespace core {
namespace {

constexpr char kIP[] = "192.168.1.20";
constexpr char kMac[] = "00:11:22:33:44:55";

class ScanSaveTest : public InventoryTest {
 protected:
  void SetUp() override {
    InventoryTest::SetUp();
    job_.id = "job1";
    job_.networkId = kNet;
    job_.origin = "manual";
    job_.state = "running";
    job_.started = t0_;
    job_.request.mode = "ports";
  }
  // One save of a host with open ports found at `at`.
  base::Result<std::vector<Incident>> Save(const std::string& mac, std::vector<int64_t> ports, base::Time at,
                                           std::string state = "running") {
    ScanHost h = Host(kIP, mac);
    h.seenAt = h.checkedAt = at;
    if (!mac.empty()) h.identityAt = at;
    for (int64_t p : ports) h.probes.push_back(Port(p, "open", at, p == 22 ? "SSH" : ""));
    job_.state = std::move(state);
    std::map<std::string, ScanHost> hosts = {{kIP, h}};
    return SaveScanAlerts(*store_, &hosts, job_, false);
  }
  std::vector<Event> Events() {
    std::vector<Event> out;
    auto rows = Sql()->QueryAll("SELECT data FROM events ORDER BY at");
    for (const Row& row : rows.value_or(std::vector<Row>{})) {
      Event e;
      EXPECT_TRUE(base::json::Decode(row.Text(0), e, false));
      out.push_back(std::move(e));
    }
    return out;
  }
  ScanJob job_;
};

TEST_F(ScanSaveTest, AnEventWaitsForItsHostsMac) {
  // The device of the MAC is known by name, without port 22.
  ScanHost named = Host(kIP, kMac);
  named.name = "nas.home";
  ASSERT_TRUE(Merge("mdns", named, t0_.Add(-(1h))));
  auto first = Save("", {22}, t0_);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(Count("SELECT count(*) FROM pending_discoveries"), 1);
  // A second event of the same job, address and port does not replace the parked one.
  ASSERT_TRUE(store_->Transact([](Transaction& tx) -> base::Status {
    auto parked = PendingDiscoveries(tx, "job1", kIP);
    if (!parked) return std::unexpected(parked.error());
    Event again = parked->at(0);
    again.summary = "changed";
    return HoldDiscovery(tx, again);
  }));
  EXPECT_EQ(Count("SELECT count(*) FROM pending_discoveries WHERE json_extract(data,'$.summary')='changed'"), 0);

  // Two seconds later the save knows the MAC.
  auto second = Save(kMac, {}, t0_.Add(2s));
  ASSERT_TRUE(second) << second.error().Message();
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(Count("SELECT count(*) FROM pending_discoveries"), 0);
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  const Event& e = events[0];
  EXPECT_EQ(e.sourceMac, kMac);
  EXPECT_EQ(e.deviceName, "nas.home");
  EXPECT_EQ(e.origin, "discovery");
  EXPECT_EQ(e.detection, "inventory.port-open");
  EXPECT_EQ(e.severity, "info");
  EXPECT_EQ(e.destination, "192.168.1.20:22");
  EXPECT_EQ(e.summary, "TCP port 22 first discovered open");
  EXPECT_EQ(e.evidence, "Device: 192.168.1.20\nTransport: TCP\nPort: 22\nObservation: first discovered open\n"
                        "Scan: job1\nPort-based service hint: SSH");
  ASSERT_TRUE(e.exposure);
  EXPECT_EQ(e.exposure->change, "new");
  EXPECT_EQ(e.exposure->risk->id, "ssh");
  EXPECT_EQ((*second)[0].sourceMac, kMac);
  // The provisional record folded into the named device.
  EXPECT_EQ(Devices().size(), 1u);
  EXPECT_EQ(Services(Only().id).size(), 1u);
}

TEST_F(ScanSaveTest, WithoutAMacTheJobsEndReleasesTheEvent) {
  int64_t port = 8080;
  for (const char* end : {"cancelled", "interrupted", "completed"}) {
    job_.id = std::string("job-") + end;
    ASSERT_TRUE(Save("", {++port}, t0_));
    auto last = Save("", {}, t0_.Add(1s), end);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->size(), 1u) << end;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM pending_discoveries"), 0);
  for (const Event& e : Events()) EXPECT_EQ(e.sourceMac, "");
}

TEST_F(ScanSaveTest, AMacLearntTooLateGivesNoIdentity) {
  ASSERT_TRUE(Save("", {22}, t0_));
  ASSERT_TRUE(Save(kMac, {}, t0_.Add(6min)));
  EXPECT_EQ(Count("SELECT count(*) FROM pending_discoveries"), 1);
  ASSERT_TRUE(Save(kMac, {}, t0_.Add(7min), "completed"));
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].sourceMac, "");
}

TEST_F(ScanSaveTest, KnownAndReopenedPortsOfTheIdentifiedDevice) {
  // The device of the MAC already has 22 open and 80 closed at its last check.
  ScanHost known = Host(kIP, kMac);
  known.probes = {Port(22, "open", t0_.Add(-(1h))), Port(80, "open", t0_.Add(-(2h))), Port(80, "closed", t0_.Add(-(1h)))};
  ASSERT_TRUE(Merge("scan", known, t0_.Add(-(2h)), "job0"));
  ASSERT_TRUE(Save("", {22, 80}, t0_));
  EXPECT_EQ(Count("SELECT count(*) FROM pending_discoveries"), 2);
  auto saved = Save(kMac, {}, t0_.Add(2s));
  ASSERT_TRUE(saved);
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].destination, "192.168.1.20:80");
  EXPECT_EQ(events[0].summary, "TCP port 80 responding again after being closed");
  EXPECT_NE(events[0].evidence.find("Observation: responding again after being closed\n"), std::string::npos);
  EXPECT_EQ(events[0].exposure->change, "reopened");
}

TEST_F(ScanSaveTest, EventsNameTheDeviceByLabelNameOrAddress) {
  InventoryDevice d;
  d.mac = kMac;
  d.networkId = kNet;
  InventoryService s;
  s.result.port = 22;
  s.result.state = "open";
  s.result.localDecoy = true;
  s.result.banner = "SSH-2.0-decoy";
  s.bannerAt = base::Time::FromUnix(1'800'000'000, 123);
  struct Case {
    std::string label, name, want;
  } cases[] = {{"  ", "nas", kIP}, {"", "nas", "nas"}, {"Kitchen", "nas", "Kitchen"}, {"", "", kIP}};
  for (const Case& c : cases) {
    d.label = c.label;
    d.name = c.name;
    EXPECT_EQ(OpenPortEvent(kIP, "service-new", "job1", d, s).deviceName, c.want) << "label " << c.label;
  }
  const Event e = OpenPortEvent(kIP, "service-new", "job1", d, s);
  EXPECT_EQ(e.summary, "TCP port 22 first discovered open (local decoy)");
  EXPECT_EQ(e.evidence, "Device: 192.168.1.20\nTransport: TCP\nPort: 22\nObservation: first discovered open\nScan: job1"
                        "\nLocal Vellastone decoy: included by scan settings\nBanner last observed: "
                        "2027-01-15T08:00:00Z\nSSH-2.0-decoy");
  EXPECT_EQ(OpenPortEvent("fd00::5", "service-open", "job1", d, s).destination, "[fd00::5]:22");
}

TEST_F(ScanSaveTest, AFirstRunJobRecordsNoEvents) {
  job_.origin = "first-run";
  ASSERT_TRUE(store_->Set("onboarding", Onboarding{.state = "pending"}));
  ASSERT_TRUE(Save(kMac, {22}, t0_, "completed"));
  EXPECT_EQ(Events().size(), 0u);
  EXPECT_EQ(Services(Only().id).size(), 1u);
  auto onboarding = ReadOnboarding(*store_);
  ASSERT_TRUE(onboarding);
  EXPECT_EQ(onboarding->state, "completed");
  EXPECT_EQ(onboarding->scanId, "job1");
  EXPECT_FALSE(AwaitingFirstScan(*store_));
  // Another first-run job is refused once the first one completed, and stores nothing.
  job_.id = "job2";
  auto refused = Save(kMac, {80}, t0_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "the initial scan has already been completed or skipped");
  EXPECT_EQ(Count("SELECT count(*) FROM scan_jobs WHERE id='job2'"), 0);
}

TEST_F(ScanSaveTest, AFailingMergeLeavesNothingOfTheSave) {
  ASSERT_TRUE(Save(kMac, {22}, t0_));
  const std::string id = Only().id;
  // A stored service that no longer decodes makes the next merge fail.
  ASSERT_TRUE(Sql()->Exec("UPDATE inventory_services SET data='not json' WHERE device=?", id));
  ScanHost h = Host("192.168.1.30", "00:11:22:33:44:66");
  h.probes = {Port(80, "open", t0_)};
  std::map<std::string, ScanHost> hosts = {{"192.168.1.30", h}, {kIP, Host(kIP, kMac)}};
  hosts[kIP].probes = {Port(22, "open", t0_.Add(1s))};
  job_.state = "completed";
  ASSERT_FALSE(SaveScanAlerts(*store_, &hosts, job_, false));
  EXPECT_EQ(Count("SELECT count(*) FROM scan_jobs WHERE state='running'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM scan_hosts WHERE ip='192.168.1.30'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM inventory_devices"), 1);
}

TEST_F(ScanSaveTest, OneEventPerSessionDestinationAndTimePreferringAMac) {
  // Port 22 parked without MAC; the final save learns the MAC too late to identify it, and the
  // device of the MAC reports the same port at the same time: one event, the one with the MAC.
  ASSERT_TRUE(Save("", {22}, t0_));
  ScanHost identified = Host(kIP, kMac);
  identified.identityAt = t0_.Add(10min);
  identified.probes = {Port(22, "open", t0_, "SSH")};
  std::map<std::string, ScanHost> hosts = {{kIP, identified}};
  job_.state = "completed";
  ASSERT_TRUE(SaveScanAlerts(*store_, &hosts, job_, false));
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].sourceMac, kMac);
  EXPECT_EQ(Count("SELECT count(*) FROM pending_discoveries"), 0);
}

TEST_F(ScanSaveTest, AStartRecordsWhatACrashLeftParked) {
  ASSERT_TRUE(Save("", {22, 80}, t0_));
  ASSERT_TRUE(Sql()->Exec("UPDATE scan_jobs SET state='interrupted'"));
  auto recovered = RecoverPendingDiscoveries(*store_, false);
  ASSERT_TRUE(recovered) << recovered.error().Message();
  ASSERT_EQ(recovered->size(), 1u);
  EXPECT_EQ((*recovered)[0].count, 2);
  EXPECT_EQ((*recovered)[0].summary, "2 open ports detected");
  EXPECT_EQ(Count("SELECT count(*) FROM pending_discoveries"), 0);
  EXPECT_EQ(Events().size(), 2u);
}

TEST_F(ScanSaveTest, DetailRatesPortsAndDropsVendorsOfLocalMacs) {
  ScanHost h = Host(kIP, "3e:22:fb:0a:0b:0c");
  h.vendor = "Maker";
  h.ports = {Port(23, "open", t0_, "Telnet")};
  std::map<std::string, ScanHost> hosts = {{kIP, h}};
  ASSERT_TRUE(SaveScanAlerts(*store_, &hosts, job_, false));
  auto detail = ReadScanDetail(*store_, "job1");
  ASSERT_TRUE(detail) << detail.error().Message();
  ASSERT_EQ(detail->hosts.size(), 1u);
  EXPECT_EQ(detail->hosts[0].macAssignment, "local");
  EXPECT_EQ(detail->hosts[0].vendor, "");
  ASSERT_TRUE(detail->hosts[0].ports[0].risk);
  EXPECT_EQ(detail->hosts[0].ports[0].risk->id, "telnet");
  EXPECT_FALSE(ReadScanDetail(*store_, "missing"));

  // Deleting: refused while running, done once finished, hosts go with the job.
  auto running = DeleteScanJob(*store_, "job1");
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  ASSERT_TRUE(Sql()->Exec("UPDATE scan_jobs SET state='completed'"));
  EXPECT_TRUE(*DeleteScanJob(*store_, "job1"));
  EXPECT_EQ(Count("SELECT count(*) FROM scan_hosts"), 0);
  // A job that is gone is no running one.
  for (const char* gone : {"job1", "missing"}) {
    auto none = DeleteScanJob(*store_, gone);
    ASSERT_FALSE(none) << gone;
    EXPECT_TRUE(IsNoRows(none.error())) << none.error().Message();
  }
}

// A job and its hosts come from one snapshot while another connection saves the job again and
// again with one host more or less.
TEST_F(ScanSaveTest, DetailAgreesWithItsJobWhileWritersCommit) {
  std::map<std::string, ScanHost> hosts = {{kIP, Host(kIP)}};
  job_.reachable = 1;
  ASSERT_TRUE(SaveScanAlerts(*store_, &hosts, job_, false));
  std::atomic<bool> done = false;
  std::jthread writer([&] {
    auto db = Sql();
    while (!done) {
      (void)db->Exec("BEGIN IMMEDIATE");
      const bool two = db->QueryRow("SELECT count(*) FROM scan_hosts WHERE job='job1'").value_or(Row{}).Int(0) == 2;
      if (two) {
        (void)db->Exec("DELETE FROM scan_hosts WHERE job='job1' AND ip='192.168.1.21'");
      } else {
        (void)db->Exec("INSERT INTO scan_hosts(job,ip,mac,data) SELECT job,'192.168.1.21',mac,data FROM scan_hosts "
                       "WHERE job='job1'");
      }
      (void)db->Exec("UPDATE scan_jobs SET data=json_set(data,'$.reachable',?) WHERE id='job1'", two ? 1 : 2);
      (void)db->Exec("COMMIT");
    }
  });
  int split = 0;
  for (int i = 0; i < 1500; ++i) {
    auto detail = ReadScanDetail(*store_, "job1");
    ASSERT_TRUE(detail) << detail.error().Message();
    split += detail->job.reachable != static_cast<int64_t>(detail->hosts.size());
  }
  done = true;
  EXPECT_EQ(split, 0);
}

}  // namespace
}  // namespace core
