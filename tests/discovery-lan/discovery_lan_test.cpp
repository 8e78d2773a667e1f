// Discovery and scanning on the simulated home network: the neighbour table, SSDP and mDNS
// answers of the simulated hosts, scans through the Explorer with their inventory, alerts and
// reverse names, and the automatic schedule across a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/file.h"
#include "core/explorer/explorer.h"
#include "core/explorer/explorer_fixture.h"
#include "core/inventory/inventory.h"
#include "core/network/network.h"
#include "core/scan/scan.h"
#include "testlan/testlan.h"
#include "home_network.h"

namespace core {
namespace {

using namespace std::chrono_literals;

using homelan::kNasMac;
using homelan::kPrefix;
using homelan::Touch;

class DiscoveryLan : public ::testing::Test {
 protected:
  void SetUp() override {
    homelan::Join(lan_);
    if (HasFatalFailure()) return;
    LoadVendors(BuiltinVendorList());
    char tmpl[] = "/tmp/vs-discovery-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    OpenStoreHere();
    cfg_ = DefaultConfig();
    cfg_.onboarded = true;
    cfg_.alertThreshold = "info";
    cfg_.bindInterface = testlan::Lan::kInterface;
    cfg_.bindAddress = "192.168.77.10";
    cfg_.allowedNetworks = {"192.168.77.0/28"};
    cfg_.allowUnfamiliarNetworks = true;
    Notification hook;
    hook.id = "hook";
    hook.kind = "webhook";
    hook.name = "Hook";
    hook.enabled = true;
    hook.url = "https://hooks.example.invalid/lan";
    cfg_.notifications = {hook};
    host_->Set(cfg_);
  }
  void TearDown() override {
    explorer_.reset();
    host_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  void OpenStoreHere() {
    explorer_.reset();
    host_.reset();
    store_.reset();
    auto store = OpenStore(dir_, AddInventoryHooks(AddScanHooks({})));
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
    host_ = std::make_unique<FakeExplorerHost>(*store_, table_);
    host_->Set(cfg_);
  }
  Explorer& Make() {
    explorer_ = NewExplorer(*store_, *host_);
    return *explorer_;
  }
  // The job once it has ended and its task has let go of the runner.
  ScanJob Finish(const std::string& id) {
    for (int i = 0; i < 1200; ++i) {
      auto detail = ReadScanDetail(*store_, id);
      if (detail && detail->job.state != "running" &&
          RunnerFree(*explorer_)) {
        return detail->job;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the job did not end";
    return {};
  }
  std::vector<InventoryDevice> Inventory() {
    auto devices = InventoryDevices(*store_, InventoryNetwork(cfg_), "");
    EXPECT_TRUE(devices);
    return devices.value_or(std::vector<InventoryDevice>{});
  }
  const InventoryDevice* At(const std::vector<InventoryDevice>& devices, const std::string& ip) {
    for (const auto& d : devices) {
      if (d.ip == ip) return &d;
    }
    return nullptr;
  }
  int64_t Count(const std::string& table) {
    int64_t n = -1;
    EXPECT_TRUE(store_->WithConnection([&](Conn& c) -> base::Status {
      auto row = c.QueryRow("SELECT count(*) FROM " + table);
      if (!row) return std::unexpected(row.error());
      n = row->Int(0);
      return {};
    }));
    return n;
  }
  std::vector<Incident> Alerts() {
    auto list = store_->Incidents(100, 0, "", "");
    EXPECT_TRUE(list);
    return list.value_or(std::vector<Incident>{});
  }

  std::unique_ptr<testlan::Lan> lan_;
  std::string dir_;
  Config cfg_;
  ObservationTable table_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<FakeExplorerHost> host_;
  std::unique_ptr<Explorer> explorer_;
};

TEST_F(DiscoveryLan, PassiveDiscoveryFindsTheHostsWithTheirVendors) {
  Touch("192.168.77.2", 22);
  Touch("192.168.77.5", 631);
  PassiveDiscovery& passive = host_->Discovery();
  passive.RefreshNeighbors();
  auto devices = Inventory();
  const InventoryDevice* nas = At(devices, "192.168.77.2");
  ASSERT_NE(nas, nullptr);
  EXPECT_EQ(nas->mac, kNasMac);
  EXPECT_EQ(nas->vendor, "Synology Incorporated");
  EXPECT_EQ(nas->sources, std::vector<std::string>{"neighbor-cache"});
  EXPECT_EQ(passive.Identity("192.168.77.5").vendor, "Brother industries, LTD.");

  passive.SearchSsdp();
  passive.QueryMdns();
  devices = Inventory();
  const InventoryDevice* printer = At(devices, "192.168.77.5");
  ASSERT_NE(printer, nullptr);
  EXPECT_EQ(printer->sources, (std::vector<std::string>{"neighbor-cache", "ssdp"}));
  EXPECT_FALSE(printer->lastSeen.IsZero());
  const InventoryDevice* tv = At(devices, "192.168.77.4");
  ASSERT_NE(tv, nullptr);
  EXPECT_EQ(tv->name, "living-room-tv.local");
  EXPECT_EQ(tv->sources, std::vector<std::string>{"mdns"});
  EXPECT_EQ(passive.Identity("192.168.77.4").name, "living-room-tv.local");
  // Every observation also reaches the list of devices the decoys saw: the gateway too.
  EXPECT_EQ(store_->Devices().size(), 4u);

  // With discovery switched off the neighbour table is still read, SSDP and mDNS are not.
  cfg_.discovery = DiscoveryPreferences{.enabled = false, .intervalMinutes = 60, .services = true, .serviceHours = 24};
  host_->Set(cfg_);
  ObservationTable quiet;
  PassiveDiscovery off(*store_, [this] { return host_->CurrentConfig(); }, quiet);
  off.QueryMdns();
  EXPECT_EQ(quiet.size(), 0u);
  off.RefreshNeighbors();
  EXPECT_GE(quiet.size(), 2u);
}

TEST_F(DiscoveryLan, ScansFillTheInventoryAndAlertOncePerNewPort) {
  Explorer& e = Make();
  const explore::Request ports{.target = "192.168.77.0/28", .mode = "ports", .portSet = "custom", .ports = "22,631,2222,8008",
                                .banners = true};
  auto job = e.StartOrigin("manual", ports);
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ(job->targets, 13);
  EXPECT_EQ(job->skippedHosts, 3);  // network, broadcast and this computer
  const ScanJob done = Finish(job->id);
  EXPECT_EQ(done.state, "completed");
  EXPECT_EQ(done.phase, "Complete");
  EXPECT_EQ(done.openPorts, 3);
  EXPECT_EQ(done.reachable, 4);  // the three hosts and the gateway, whose ports refuse

  auto devices = Inventory();
  for (const char* ip : {"192.168.77.2", "192.168.77.4", "192.168.77.5"}) {
    const InventoryDevice* d = At(devices, ip);
    ASSERT_NE(d, nullptr) << ip;
    EXPECT_EQ(d->mac, lan_->Mac(ip == std::string("192.168.77.2") ? "nas" : ip == std::string("192.168.77.4") ? "tv" : "printer"));
    EXPECT_EQ(d->checkState, "responded");
    EXPECT_FALSE(d->lastInspection.IsZero());
  }
  EXPECT_EQ(At(devices, "192.168.77.5")->name, "printer.home");
  EXPECT_EQ(At(devices, "192.168.77.2")->vendor, "Synology Incorporated");

  // Every port-open alert came once, with the MAC, one notification each.
  auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 3u);
  for (const Incident& i : alerts) {
    EXPECT_FALSE(i.sourceMac.empty()) << i.sourceIp;
    EXPECT_EQ(i.count, 1) << i.sourceIp;
  }
  EXPECT_EQ(store_->Deliveries(false).size(), 3u);
  EXPECT_EQ(ReadScanDetail(*store_, job->id)->hosts.size(), 13u);

  // Ports that open later are the new findings of the next scan, one event each: on the NAS it
  // joins the NAS's incident, whose notification is not repeated within the channel's repeat
  // window; on the gateway it opens an incident of its own and one notification.
  ASSERT_TRUE(lan_->Open("nas", testlan::SSHBanner(2222)));
  ASSERT_TRUE(lan_->Open("gateway", testlan::SSHBanner(2222)));
  auto again = e.StartOrigin("manual", ports);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Finish(again->id).state, "completed");
  int64_t events = 0;
  alerts = Alerts();
  for (const Incident& i : alerts) events += i.count;
  EXPECT_EQ(alerts.size(), 4u);
  EXPECT_EQ(events, 5);
  EXPECT_EQ(store_->Deliveries(false).size(), 4u);
  auto detail = ReadInventoryDetail(*store_, At(devices, "192.168.77.2")->id);
  ASSERT_TRUE(detail);
  ASSERT_EQ(detail->services.size(), 2u);
  EXPECT_EQ(detail->services[1].result.port, 2222);
  EXPECT_EQ(detail->services[1].result.banner.substr(0, 7), "SSH-2.0");
}

// A device found by a scan carries its MAC from the scan's first save of it, since the kernel
// learnt the MAC to send the probe it answered: no MAC-less record stands in for it meanwhile.
TEST_F(DiscoveryLan, ScannedDevicesHaveTheirMacsFromTheirFirstSave) {
  Explorer& e = Make();
  auto job = e.StartOrigin("manual", {.target = kPrefix, .mode = "ports", .portSet = "custom", .ports = "1-20"});
  ASSERT_TRUE(job) << job.error().Message();
  int64_t macless = 0;
  int64_t listed = 0;  // devices with a MAC while the scan still ran
  for (int i = 0; i < 1500; ++i) {
    const auto detail = ReadScanDetail(*store_, job->id);
    if (detail && detail->job.state != "running") break;
    macless = std::max(macless, Count("inventory_devices WHERE mac=''"));
    listed = std::max(listed, Count("inventory_devices WHERE mac!=''"));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Finish(job->id).state, "completed");
  EXPECT_GE(listed, 4) << "the scan ended before its saves could be watched";
  EXPECT_EQ(macless, 0);
}

TEST_F(DiscoveryLan, TheScheduleDiscoversThenRefreshesAndResumesAfterARestart) {
  cfg_.discovery = DiscoveryPreferences{.enabled = true, .intervalMinutes = 15, .services = true, .serviceHours = 6};
  host_->Set(cfg_);
  Explorer& e = Make();
  const base::Time t = base::Now();
  e.ScheduleTick(t);
  DiscoverySchedule s = e.ScheduleState();
  EXPECT_EQ(s.networkId, InventoryNetwork(cfg_));
  EXPECT_EQ(s.nextDiscovery, t.Add(1min));
  EXPECT_EQ(Count("scan_jobs"), 0);

  // A minute later the batch is due: the whole /28, the sweep of a small network.
  e.ScheduleTick(t.Add(61s));
  s = e.ScheduleState();
  ASSERT_TRUE(s.pending) << s.error;
  EXPECT_EQ(s.pending->kind, "subnet");
  EXPECT_EQ(s.nextDiscovery, t.Add(61s).Add(15min));
  const ScanJob discovery = Finish(s.pending->jobId);
  EXPECT_EQ(discovery.origin, "automatic");
  EXPECT_EQ(discovery.request.mode, "discovery");
  EXPECT_EQ(discovery.state, "completed");
  s = e.ScheduleState();
  EXPECT_FALSE(s.pending);
  EXPECT_EQ(s.batchesCompleted, 1u);
  EXPECT_EQ(s.lastBatch, "subnet");
  EXPECT_FALSE(s.lastDiscovery.IsZero());
  EXPECT_TRUE(s.pendingServices);
  EXPECT_EQ(Inventory().size(), 4u);

  // Between batches the found devices are refreshed: a port scan of the common ports.
  e.ScheduleTick(t.Add(2min));
  s = e.ScheduleState();
  EXPECT_EQ(s.attempts.size(), 4u) << s.error;
  ScanJob refresh;
  auto jobs = ScanJobs(*store_);
  ASSERT_TRUE(jobs);
  for (const ScanJob& j : *jobs) {
    if (j.request.mode == "ports") refresh = j;
  }
  ASSERT_FALSE(refresh.id.empty());
  EXPECT_EQ(refresh.request.portSet, "custom");
  EXPECT_EQ(Finish(refresh.id).state, "completed");
  EXPECT_FALSE(e.ScheduleState().lastServices.IsZero());
  for (const InventoryDevice& d : Inventory()) EXPECT_FALSE(d.lastInspection.IsZero()) << d.ip;

  // After a restart the schedule goes on where it was: nothing is due before the service hours
  // and the interval have passed.
  OpenStoreHere();
  Explorer& restarted = Make();
  const DiscoverySchedule resumed = restarted.ScheduleState();
  EXPECT_EQ(resumed.batchesCompleted, 1u);
  EXPECT_EQ(resumed.nextDiscovery, t.Add(61s).Add(15min));
  EXPECT_EQ(resumed.attempts.size(), 4u);
  restarted.ScheduleTick(t.Add(5min));
  EXPECT_FALSE(restarted.ScheduleState().pendingServices);
  EXPECT_EQ(Count("scan_jobs"), 2);
  restarted.ScheduleTick(t.Add(17min));
  s = restarted.ScheduleState();
  ASSERT_TRUE(s.pending);
  EXPECT_EQ(Finish(s.pending->jobId).state, "completed");
  EXPECT_EQ(restarted.ScheduleState().batchesCompleted, 2u);
}

}  // namespace
}  // namespace core
