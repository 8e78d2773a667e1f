#include "core/explorer/explorer.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/explorer/explorer_fixture.h"
#include "core/inventory/inventory.h"
#include "core/scan/scan.h"
#include "core/store/store_fixture.h"

namespace core {
namespace {

using namespace std::chrono_literals;

constexpr char kNet[] = "v2:00112233445566778899aabbccddeeff";

class ExplorerTest : public OpenedStoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    Open(AddInventoryHooks(AddScanHooks({})));
    host_ = std::make_unique<FakeExplorerHost>(*store_, table_);
    Config cfg = DefaultConfig();
    cfg.onboarded = true;
    cfg.bindAddress = "127.0.0.1";
    cfg.networkFingerprint = kNet;
    host_->Set(cfg);
  }
  void TearDown() override {
    explorer_.reset();
    host_.reset();
    OpenedStoreFixture::TearDown();
  }
  Explorer& Make() {
    explorer_ = NewExplorer(*store_, *host_);
    return *explorer_;
  }
  // The job once it has ended, told the event stream and left the explorer free.
  ScanJob Wait(const std::string& id) {
    for (int i = 0; i < 600; ++i) {
      auto detail = ReadScanDetail(*store_, id);
      const auto topics = host_->Topics();
      if (detail && detail->job.state != "running" && std::find(topics.begin(), topics.end(), "explore") != topics.end() &&
          !explorer_->Busy()) {
        return detail->job;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the job did not end";
    return {};
  }
  void SetSchedule(const DiscoverySchedule& s) {
    base::json::Value stored = base::json::ToValue(s);
    stored["attempts"] = base::json::ToValue(s.attempts);
    ASSERT_TRUE(store_->Set("discovery-schedule-v1", stored));
  }

  ObservationTable table_;
  std::unique_ptr<FakeExplorerHost> host_;
  std::unique_ptr<Explorer> explorer_;
};

TEST_F(ExplorerTest, ANewExplorerInterruptsWhatARestartStopped) {
  auto db = Sql();
  ASSERT_TRUE(db->Exec("INSERT INTO scan_jobs(id,at,state,data) VALUES('running',1,'running','{\"state\":\"running\"}')"));
  ASSERT_TRUE(db->Exec("INSERT INTO scan_jobs(id,at,state,data) VALUES('done',2,'completed','{\"state\":\"completed\"}')"));
  ASSERT_TRUE(store_->Set("onboarding", base::json::Value::parse(R"({"state":"running","created":"x"})")));
  Explorer& e = Make();
  auto row = db->QueryRow("SELECT state, data FROM scan_jobs WHERE id='running'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "interrupted");
  auto job = base::json::Parse(row->Text(1));
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)["phase"], "Stopped");
  EXPECT_EQ((*job)["message"], "Background service restarted; partial results retained");
  EXPECT_EQ((*job)["finished"].get<std::string>().size(), 30u);  // the fixed nine-digit fraction
  EXPECT_EQ(Count("SELECT count(*) FROM scan_jobs WHERE id='done' AND state='completed'"), 1);
  base::json::Value onboarding;
  ASSERT_TRUE(store_->Get("onboarding", onboarding));
  EXPECT_EQ(onboarding["state"], "interrupted");
  EXPECT_EQ(onboarding["created"], "x");
  bool imported = false;
  EXPECT_TRUE(store_->Get("inventory-identity-v2", imported) && imported);
  EXPECT_FALSE(e.Closing());
  e.Close();
  e.Close();
  EXPECT_TRUE(e.Closing());
  EXPECT_EQ(e.StartOrigin("manual", {}).error().Message(), "background service is stopping");
  store_->Close();
  EXPECT_FALSE(Explorer::New(*store_, *host_, {}));  // a database failure fails the start
}

TEST_F(ExplorerTest, StartsAreRefusedWithTheReasonToShow) {
  Explorer& e = Make();
  struct Case {
    std::string origin;
    explore::Request request;
    std::string want;
  } cases[] = {
      {"manual", {.scope = "subnet", .target = "127.0.0.1", .mode = "discovery"}, "choose network, known devices or one device"},
      {"manual", {.scope = "known", .mode = "discovery"}, "no eligible devices on this network yet; scan the network first"},
      {"manual", {.scope = "device", .target = "127.0.0.0/30", .mode = "discovery"}, "enter one device IP address"},
      {"manual", {.scope = "device", .targets = {"127.0.0.1"}, .target = "127.0.0.1", .mode = "discovery"},
       "enter one device IP address"},
      {"manual", {.target = "127.0.0.1", .mode = "sideways"}, "choose discovery or port scan"},
  };
  for (const Case& c : cases) {
    auto started = e.StartOrigin(c.origin, c.request);
    ASSERT_FALSE(started) << c.want;
    EXPECT_EQ(started.error().Message(), c.want);
  }
  ASSERT_TRUE(store_->Set("onboarding", Onboarding{.state = "pending"}));
  EXPECT_EQ(e.StartOrigin("automatic", {.target = "127.0.0.1", .mode = "discovery"}).error().Message(),
            "waiting for your first scan choice");
  ASSERT_TRUE(store_->Set("onboarding", Onboarding{.state = "skipped"}));
  EXPECT_EQ(e.StartOrigin("first-run", {.target = "127.0.0.1", .mode = "discovery"}).error().Message(),
            "the initial scan has already been completed or skipped");
  Config off = *host_->CurrentConfig();
  off.onboarded = false;
  host_->Set(off);
  EXPECT_EQ(e.StartOrigin("manual", {.target = "127.0.0.1", .mode = "discovery"}).error().Message(),
            "scanning unavailable: Local testing");
  EXPECT_EQ(Count("SELECT count(*) FROM scan_jobs"), 0);
}

TEST_F(ExplorerTest, OneJobAtATimeUntilItIsCancelled) {
  Explorer& e = Make();
  auto job = e.StartOrigin("manual", {.target = "127.0.0.1", .mode = "ports", .portSet = "custom", .ports = "1-3000"});
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ(job->state, "running");
  EXPECT_EQ(job->phase, "Scanning");
  EXPECT_EQ(job->total, 3000);
  EXPECT_EQ(job->networkId, kNet);
  EXPECT_EQ(e.StartOrigin("manual", {.target = "127.0.0.1", .mode = "discovery"}).error().Message(),
            "a scan is already running; cancel it or wait for it to finish");
  EXPECT_FALSE(e.Stop("another"));
  // Progress is saved while it runs.
  std::this_thread::sleep_for(1500ms);
  auto running = ReadScanDetail(*store_, job->id);
  ASSERT_TRUE(running);
  EXPECT_GT(running->job.completed, 0);
  EXPECT_EQ(running->job.state, "running");
  EXPECT_TRUE(e.Stop(job->id));
  const ScanJob done = Wait(job->id);
  EXPECT_EQ(done.state, "cancelled");
  EXPECT_EQ(done.phase, "Stopped");
  EXPECT_EQ(done.message, "Cancelled by you");
  EXPECT_FALSE(done.finished.IsZero());
  EXPECT_LT(done.completed, 3000);
  EXPECT_FALSE(e.Stop(job->id));
  const auto topics = host_->Topics();
  EXPECT_NE(std::find(topics.begin(), topics.end(), "explore"), topics.end());
}

TEST_F(ExplorerTest, CloseInterruptsTheRunningJob) {
  Explorer& e = Make();
  auto job = e.StartOrigin("manual", {.target = "127.0.0.1", .mode = "ports", .portSet = "custom", .ports = "1-3000"});
  ASSERT_TRUE(job);
  e.Close();
  auto detail = ReadScanDetail(*store_, job->id);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->job.state, "interrupted");
  EXPECT_EQ(detail->job.message, "Background service stopped");
}

TEST_F(ExplorerTest, TheWatchdogEndsJobsWhoseSettingsChanged) {
  Explorer& e = Make();
  ASSERT_TRUE(store_->Set("onboarding", Onboarding{.state = "completed"}));
  const explore::Request refresh{.target = "127.0.0.1", .mode = "ports", .portSet = "custom", .ports = "1-3000"};
  struct Case {
    const char* origin;
    std::function<void(Config&)> change;
    const char* want;
  } cases[] = {
      {"manual", [](Config& c) { c.bindAddress = "127.0.0.2"; }, "Network or monitoring settings changed; partial results retained"},
      {"manual", [](Config& c) { c.allowedNetworks.push_back("10.0.0.0/8"); },
       "Network or monitoring settings changed; partial results retained"},
      {"automatic", [](Config& c) { c.discovery = DiscoveryPreferences{.enabled = true, .intervalMinutes = 60, .serviceHours = 24}; },
       "Automatic discovery paused; partial results retained"},
  };
  const Config original = *host_->CurrentConfig();
  for (const Case& c : cases) {
    host_->Set(original);
    auto job = e.StartOrigin(c.origin, refresh);
    ASSERT_TRUE(job) << job.error().Message();
    Config changed = original;
    c.change(changed);
    host_->Set(changed);
    const ScanJob done = Wait(job->id);
    EXPECT_EQ(done.state, "interrupted") << c.want;
    EXPECT_EQ(done.message, c.want);
    host_->Set(original);
    // The next start waits for the task to let go.
    for (int i = 0; i < 100 && !RunnerFree(e); ++i) {
      std::this_thread::sleep_for(20ms);
    }
  }
}

TEST_F(ExplorerTest, CompletedJobsCommitTheirBatchOthersRetryIt) {
  Explorer& e = Make();
  DiscoverySchedule s;
  s.networkId = kNet;
  s.sweepCursor = 7;
  s.pending = DiscoveryAdvance{.jobId = "j1", .kind = "subnet", .cursor = 40, .knownCursor = 3, .localCursor = 192};
  SetSchedule(s);
  const ScanJob interrupted{.networkId = kNet, .origin = "automatic", .id = "j1",
                            .request = {.mode = "discovery"}, .state = "interrupted"};
  const base::Time before = base::Now();
  e.NoteCompleted(interrupted);
  DiscoverySchedule after = e.ScheduleState();
  EXPECT_FALSE(after.pending);
  EXPECT_EQ(after.sweepCursor, 7u);
  EXPECT_GE(after.nextDiscovery.Sub(before), 5min - 1s);
  EXPECT_TRUE(after.lastDiscovery.IsZero());

  SetSchedule(s);
  ScanJob completed = interrupted;
  completed.state = "completed";
  e.NoteCompleted(completed);
  after = e.ScheduleState();
  EXPECT_EQ(after.sweepCursor, 40u);
  EXPECT_EQ(after.knownCursor, 3u);
  EXPECT_EQ(after.localCursor, 192u);
  EXPECT_EQ(after.lastBatch, "subnet");
  EXPECT_EQ(after.batchesCompleted, 1u);
  EXPECT_FALSE(after.lastDiscovery.IsZero());
  EXPECT_TRUE(after.pendingServices);
  EXPECT_TRUE(after.nextDiscovery.IsZero());  // an automatic discovery leaves the next batch as it was

  // A completed manual discovery postpones the automatic one by an interval; a port scan notes the
  // refresh; a job of another network changes nothing.
  ScanJob manual = completed;
  manual.origin = "manual";
  manual.id = "m1";
  e.NoteCompleted(manual);
  after = e.ScheduleState();
  EXPECT_GE(after.nextDiscovery.Sub(before), 60min - 1s);
  manual.request.mode = "ports";
  e.NoteCompleted(manual);
  EXPECT_FALSE(e.ScheduleState().lastServices.IsZero());
  const std::string stored = base::json::Encode(e.ScheduleState());
  manual.networkId = "v2:other";
  e.NoteCompleted(manual);
  EXPECT_EQ(base::json::Encode(e.ScheduleState()), stored);
}

TEST_F(ExplorerTest, ChangedPreferencesReschedule) {
  Explorer& e = Make();
  DiscoverySchedule s;
  s.networkId = kNet;
  s.lastDiscovery = base::Now().Add(-10min);
  s.sweepCursor = 9;
  SetSchedule(s);
  const base::Time now = base::Now();
  e.PreferencesChanged({.enabled = true, .intervalMinutes = 60, .services = false, .serviceHours = 24}, now);
  DiscoverySchedule after = e.ScheduleState();
  EXPECT_EQ(after.nextDiscovery, s.lastDiscovery.Add(60min));
  EXPECT_EQ(after.nextPriority, after.nextDiscovery);
  EXPECT_FALSE(after.pendingServices);
  EXPECT_EQ(after.sweepCursor, 9u);
  e.PreferencesChanged({.enabled = true, .intervalMinutes = 15, .services = true, .serviceHours = 24}, now.Add(10min));
  after = e.ScheduleState();
  EXPECT_EQ(after.nextDiscovery, now.Add(11min));  // the interval has passed already: a minute from now
  EXPECT_TRUE(after.pendingServices);
}

TEST_F(ExplorerTest, RefreshTargetsAreTheDevicesDueLeastRecentlyTried) {
  Config cfg = DefaultConfig();
  cfg.bindAddress = "192.168.1.10";
  cfg.bindInterface = "eth0";
  cfg.allowedNetworks = {"192.168.1.0/24"};
  cfg.networkFingerprint = kNet;
  const std::vector<Network> networks = {{.name = "eth0", .address = "192.168.1.10", .cidr = "192.168.1.0/24"}};
  const base::Time now = base::Now();
  auto device = [&](std::string id, std::string ip) {
    InventoryDevice d;
    d.id = std::move(id);
    d.ip = std::move(ip);
    d.networkId = kNet;
    d.lastObserved = now.Add(-10min);
    return d;
  };
  std::vector<InventoryDevice> devices = {device("b", "192.168.1.21"), device("a", "192.168.1.20"),
                                          device("c", "192.168.1.22"), device("d", "192.168.1.23"),
                                          device("own", "192.168.1.10"), device("stale", "192.168.1.24"),
                                          device("older-twin", "192.168.1.25"), device("twin", "192.168.1.25"),
                                          device("inspected", "192.168.1.26")};
  devices[5].lastObserved = now.Add(-121min);
  devices[6].lastObserved = now.Add(-20min);
  devices[8].lastInspection = now.Add(-1h);
  DiscoverySchedule s;
  s.attempts["c"] = now.Add(-25h);  // due again, though attempted
  s.attempts["d"] = now.Add(-1h);   // not yet
  const RefreshTargets due = AutomaticTargets(devices, networks, now, cfg, s);
  EXPECT_EQ(due.ids, (std::vector<std::string>{"a", "b", "twin", "c"}));
  EXPECT_EQ(due.ips.front(), "192.168.1.20");
}

TEST_F(ExplorerTest, ARefreshBatchAddsStoredPortsWhileTheyFit) {
  auto add = [&](const std::string& mac, int from, int count) {
    ScanHost h;
    h.ip = "192.168.1." + std::to_string(from % 200);
    h.mac = mac;
    h.reachable = true;
    for (int p = 0; p < count; ++p) {
      explore::Result r;
      r.port = 20000 + from + p;
      r.state = "open";
      h.probes.push_back(r);
    }
    EXPECT_TRUE(ObserveInventory(*store_, kNet, base::Now(), "scan", h));
    return InventoryID(kNet, h.ip, mac);
  };
  // Each device adds 500 ports of its own: only the first fits beside the common ports.
  const std::string first = add("00:11:22:33:44:01", 1, 500);
  const std::string second = add("00:11:22:33:44:02", 2000, 500);
  auto batch = ServiceRefreshBatch(*store_, {"192.168.1.1", "192.168.1.0"}, {first, second});
  ASSERT_TRUE(batch) << batch.error().Message();
  EXPECT_EQ(batch->ids, std::vector<std::string>{first});
  EXPECT_EQ(batch->request.targets, std::vector<std::string>{"192.168.1.1"});
  EXPECT_EQ(batch->request.mode, "ports");
  EXPECT_EQ(batch->request.portSet, "custom");
  EXPECT_TRUE(batch->request.banners);
  EXPECT_EQ(batch->request.timeoutMs, 800);
  auto ports = explore::ParsePorts("custom", batch->request.ports);
  ASSERT_TRUE(ports);
  EXPECT_EQ(ports->size(), 575u);
  EXPECT_EQ(ports->front(), 21);
}

TEST(RecommendedTarget, TheHomePrefixOrItsSlash24) {
  struct Case {
    const char* cidr;
    const char* bind;
    const char* want;
  } cases[] = {{"192.168.1.77/24", "192.168.1.77", "192.168.1.0/24"},
               {"10.1.0.0/16", "10.1.2.3", "10.1.2.0/24"},
               {"192.168.1.64/26", "192.168.1.70", "192.168.1.64/26"},
               {"", "192.168.1.70", "192.168.1.70"},
               {"fd00::/64", "fd00::5", "fd00::5"},
               {"127.0.0.0/8", "127.0.0.1", "127.0.0.1"}};
  for (const Case& c : cases) {
    EXPECT_EQ(RecommendedScanTarget({.bindAddress = c.bind, .homeCIDR = c.cidr}), c.want) << c.cidr;
  }
}

}  // namespace
}  // namespace core
