// The running service on the simulated home network, driven through its API: a scan with its
// progress, inventory and cancellation, a LAN device touching a decoy, and a restart.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <thread>

#include "home_network.h"
#include "support/decoy_fixture.h"

namespace {

namespace json = base::json;
using namespace std::chrono_literals;
using homelan::kNasMac;

constexpr int kRedisPort = 16379;

class ServiceLan : public testsupport::DecoyTest {
 protected:
  void SetUp() override {
    homelan::Join(lan_);
    if (HasFatalFailure()) return;
    DecoyTest::SetUp();
  }

  // Onboards the service on the LAN with the cache decoy; automatic discovery is off, so that only
  // the test's own scans run. Given the network's fingerprint, the decoys run on that network
  // only; otherwise network-change protection is off.
  void Onboard(const std::string& fingerprint = "") {
    const Reply applied = Enable({{"redis", {{"tcp", kRedisPort}}}}, [&](json::Value& c) {
      c["bindInterface"] = testlan::Lan::kInterface;
      c["bindAddress"] = homelan::kSelf;
      c["allowedNetworks"] = {homelan::kPrefix};
      c["networkFingerprint"] = fingerprint;
      c["allowUnfamiliarNetworks"] = fingerprint.empty();
      c["discovery"] = {{"enabled", false}, {"intervalMinutes", 60}, {"services", true}, {"serviceHours", 24}};
    });
    ASSERT_EQ(applied.status, 200) << applied.body;
  }

  // The LAN address's network as the service lists it, and the guard's state.
  json::Value Home() {
    const json::Value status = Curl("GET", "/api/v1/status").Json();
    for (const auto& n : status["networks"]) {
      if (n["name"] == testlan::Lan::kInterface && n["address"] == homelan::kSelf) return n;
    }
    return {};
  }
  std::string Guard() { return Curl("GET", "/api/v1/status").Json()["networkGuard"]["state"]; }
  // Drops the gateway's entry from this computer's neighbour table.
  void ForgetGateway() {
    auto out = base::RunCommand({"/usr/sbin/ip", "neigh", "del", homelan::kGateway, "dev", testlan::Lan::kInterface}, 5s,
                                1 << 16);
    ASSERT_TRUE(out && out->status.Success());
  }

  Reply StartScan(const std::string& ports) {
    const json::Value request = {{"target", homelan::kPrefix}, {"mode", "ports"}, {"portSet", "custom"},
                                 {"ports", ports}};
    return Curl("POST", "/api/v1/explore/jobs", json::Write(request));
  }

  // The job's reply once it has ended.
  json::Value Finish(const std::string& id) {
    json::Value job;
    for (int i = 0; i < 600; ++i) {
      job = Curl("GET", "/api/v1/explore/jobs/" + id).Json()["job"];
      if (job["state"] != "running") return job;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the job did not end: " << job;
    return job;
  }

  json::Value Device(const std::string& ip) {
    const json::Value list = Curl("GET", "/api/v1/explore/inventory?network=current").Json();
    for (const auto& d : list["devices"]) {
      if (d["ip"] == ip) return d;
    }
    return {};
  }

  // A LAN host's session with the cache decoy, and the incident it made.
  json::Value TouchDecoy(const std::string& host, const std::string& ip) {
    auto ping = lan_->RunIn(host, {"redis-cli", "-h", homelan::kSelf, "-p", std::to_string(kRedisPort), "PING"});
    EXPECT_TRUE(ping) << ping.error().Message();
    EXPECT_EQ(ping.value_or(base::CommandOutput{}).out, "PONG\n");
    for (int i = 0; i < 100; ++i) {
      for (const auto& inc : Incidents()) {
        if (inc["moduleId"] == "redis" && inc["sourceIp"] == ip) return inc;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no incident from " << ip << ": " << Incidents();
    return {};
  }
  json::Value LegacyDevice(const std::string& id) {
    for (const auto& d : Curl("GET", "/api/v1/devices").Json()) {
      if (d["id"] == id) return d;
    }
    return {};
  }

  std::unique_ptr<testlan::Lan> lan_;
};

TEST_F(ServiceLan, ScansThroughTheAPIAndDecoyTouchesFillTheInventory) {
  Start();
  Onboard();
  if (HasFatalFailure()) return;

  // Before any neighbour pass of the service the TV's MAC is unknown: its decoy session keeps the
  // device by its address.
  const json::Value early = TouchDecoy("tv", "192.168.77.4");
  EXPECT_EQ(early["sourceMac"], "") << early;
  const json::Value byAddress = LegacyDevice("192.168.77.4");
  EXPECT_EQ(byAddress["confidence"], "IP observed; identity unknown") << Curl("GET", "/api/v1/devices").body;
  EXPECT_EQ(Device("192.168.77.4")["sources"], json::Value({"honeypot"}));

  const Reply started = StartScan("22,631,5000,8008");
  ASSERT_EQ(started.status, 202) << started.body;
  const json::Value job = started.Json();
  EXPECT_EQ(job["state"], "running");
  EXPECT_EQ(job["targets"], 13);
  const json::Value done = Finish(job["id"]);
  EXPECT_EQ(done["state"], "completed") << done;
  EXPECT_EQ(done["phase"], "Complete");
  EXPECT_EQ(done["completed"], done["total"]);
  EXPECT_EQ(done["total"], 13 * 4);
  EXPECT_EQ(done["openPorts"], 4);

  json::Value nas = Device("192.168.77.2");
  ASSERT_FALSE(nas.is_null());
  EXPECT_EQ(nas["mac"], kNasMac);
  EXPECT_EQ(nas["vendor"], "Synology Incorporated");
  EXPECT_EQ(Device("192.168.77.5")["name"], "printer.home");

  // One port-open incident per host, each with the host's MAC.
  const json::Value incidents = WaitForIncidents(4);
  size_t found = 0;
  for (const auto& i : incidents) {
    if (i.value("origin", std::string()) != "discovery") continue;
    ++found;
    EXPECT_FALSE(i.value("sourceMac", std::string()).empty()) << i;
  }
  EXPECT_EQ(found, 3u) << incidents;

  // A long scan, stopped by the user; a second stop finds nothing running.
  const Reply slow = StartScan("1-4000");
  ASSERT_EQ(slow.status, 202) << slow.body;
  const std::string slowId = slow.Json()["id"];
  EXPECT_EQ(StartScan("22").status, 409);
  const Reply cancel = Curl("POST", "/api/v1/explore/jobs/" + slowId + "/cancel");
  EXPECT_EQ(cancel.status, 202) << cancel.body;
  const json::Value cancelled = Finish(slowId);
  EXPECT_EQ(cancelled["state"], "cancelled");
  EXPECT_EQ(cancelled["message"], "Cancelled by you");
  EXPECT_LT(cancelled["completed"].get<int64_t>(), cancelled["total"].get<int64_t>());
  EXPECT_EQ(Curl("POST", "/api/v1/explore/jobs/" + slowId + "/cancel").status, 409);

  // The NAS touches the cache decoy: its incident carries the MAC the scan learnt, and the
  // inventory notes the decoy as a source of the device.
  const json::Value decoy = TouchDecoy("nas", "192.168.77.2");
  EXPECT_EQ(decoy["sourceIp"], "192.168.77.2");
  EXPECT_EQ(decoy["sourceMac"], kNasMac);
  EXPECT_EQ(LegacyDevice(kNasMac)["vendor"], "Synology Incorporated");
  nas = Device("192.168.77.2");
  EXPECT_EQ(nas["vendor"], "Synology Incorporated");
  bool fromDecoy = false;
  for (const auto& source : nas["sources"]) fromDecoy |= source == "honeypot";
  EXPECT_TRUE(fromDecoy) << nas;
  const json::Value status = Curl("GET", "/api/v1/status").Json();
  EXPECT_EQ(status["stats"]["devices"], 4) << status["stats"];  // the three hosts and the gateway

  // A restart keeps the inventory.
  Stop();
  Start();
  nas = Device("192.168.77.2");
  EXPECT_EQ(nas["mac"], kNasMac);
  // The TV's record by address gave way to the one by MAC in the current network's list; the
  // list of every network keeps both.
  EXPECT_EQ(Curl("GET", "/api/v1/explore/inventory?network=current").Json()["devices"].size(), 4u);
  EXPECT_EQ(Curl("GET", "/api/v1/explore/inventory").Json()["devices"].size(), 5u);
  EXPECT_EQ(Device("192.168.77.4")["mac"], lan_->Mac("tv"));
}

// The other Explore routes on what a scan found: the overview, preferences, labels, device
// lookups, alerts, exposure views and deleting a job, with their refusals.
TEST_F(ServiceLan, TheExploreRoutesServeWhatTheScanFound) {
  Start();
  Onboard();
  if (HasFatalFailure()) return;
  const Reply started = StartScan("22,631,5000,8008");
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string jobId = started.Json()["id"];
  EXPECT_EQ(Curl("DELETE", "/api/v1/explore/jobs/" + jobId).status, 409);
  ASSERT_EQ(Finish(jobId)["state"], "completed");

  json::Value overview = Curl("GET", "/api/v1/explore").Json();
  EXPECT_EQ(overview["allowed"], true) << overview["reason"];
  EXPECT_EQ(overview["source"], homelan::kSelf);
  EXPECT_EQ(overview["subnet"], homelan::kPrefix);
  EXPECT_EQ(overview["jobs"].size(), 1u);
  EXPECT_EQ(overview["preferences"]["enabled"], false);
  EXPECT_EQ(overview["limits"], json::Value({{"hosts", 1024}, {"probes", 524288}, {"ports", 4096}, {"probesPerSecond", 200}}));
  EXPECT_EQ(overview["portPresets"][0]["count"], overview["commonPorts"].size());
  const std::string network = overview["networkId"];
  EXPECT_FALSE(network.empty());

  // Preferences: refused outside the offered intervals, applied otherwise.
  const json::Value badInterval = {{"enabled", true}, {"intervalMinutes", 30}, {"services", true}, {"serviceHours", 24}};
  const Reply refused = Curl("PUT", "/api/v1/explore/preferences", json::Write(badInterval));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.Json()["error"], "choose a discovery interval of 15 minutes, 1 hour, 6 hours or 1 day");
  EXPECT_EQ(Curl("PUT", "/api/v1/explore/preferences", R"({"enabled":true,"extra":1})").status, 400);
  // Switched off at onboarding, the schedule owes no service refresh; switched on, it does.
  EXPECT_EQ(overview["schedule"]["pendingServices"], false);
  const json::Value prefs = {{"enabled", true}, {"intervalMinutes", 360}, {"services", true}, {"serviceHours", 72}};
  const Reply applied = Curl("PUT", "/api/v1/explore/preferences", json::Write(prefs));
  EXPECT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.Json(), prefs);
  overview = Curl("GET", "/api/v1/explore").Json();
  EXPECT_EQ(overview["preferences"], prefs);
  EXPECT_EQ(overview["schedule"]["pendingServices"], true);
  EXPECT_EQ(Curl("GET", "/api/v1/config").Json()["discovery"], prefs);

  // Labels and the device's own views.
  const std::string nasId = Device("192.168.77.2")["id"];
  ASSERT_FALSE(nasId.empty());
  EXPECT_EQ(Curl("PATCH", "/api/v1/explore/inventory/" + nasId, R"({"label":"Family NAS"})").status, 200);
  const json::Value detail = Curl("GET", "/api/v1/explore/inventory/" + nasId).Json();
  EXPECT_EQ(detail["device"]["label"], "Family NAS");
  EXPECT_EQ(detail["services"].size(), 2u);
  EXPECT_EQ(Curl("GET", "/api/v1/explore/inventory?q=family").Json()["devices"].size(), 1u);
  EXPECT_EQ(Curl("GET", "/api/v1/explore/inventory?q=" + std::string(201, 'a')).status, 400);
  const Reply missing = Curl("GET", "/api/v1/explore/inventory/nothing-here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Json()["error"], "device knowledge is no longer available");
  const json::Value alerts = Curl("GET", "/api/v1/explore/inventory/" + nasId + "/alerts").Json();
  EXPECT_EQ(alerts["total"], 1) << alerts;
  for (const char* offset : {"-1", "1000001", "x"}) {
    const Reply bad = Curl("GET", "/api/v1/explore/inventory/" + nasId + "/alerts?offset=" + offset);
    EXPECT_EQ(bad.status, 400) << offset;
    EXPECT_EQ(bad.Json()["error"], "invalid alert offset") << offset;
  }

  // The device lookup finds the same device by MAC in either case and by address.
  std::string upper = kNasMac;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& query : {"mac=" + upper, "mac=" + std::string(kNasMac), std::string("ip=192.168.77.2"),
                                   "ip=192.168.77.2&network=" + network}) {
    const json::Value found = Curl("GET", "/api/v1/explore/device?" + query).Json();
    EXPECT_EQ(found["deviceId"], nasId) << query;
    EXPECT_EQ(found["jobId"], jobId) << query;
  }
  const Reply none = Curl("GET", "/api/v1/explore/device");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.Json()["error"], "an address is required");
  EXPECT_EQ(Curl("GET", "/api/v1/explore/device?mac=zz").Json()["error"], "invalid MAC address");

  // Exposure: four open services, the NAS's SSH among them.
  const json::Value summary = Curl("GET", "/api/v1/explore/services?network=current").Json();
  EXPECT_EQ(summary["endpoints"], 4) << summary;
  EXPECT_EQ(summary["devices"], 3);
  const json::Value ssh = Curl("GET", "/api/v1/explore/services?network=current&port=22").Json();
  ASSERT_EQ(ssh["endpoints"].size(), 1u) << ssh;
  EXPECT_EQ(ssh["endpoints"][0]["device"]["ip"], "192.168.77.2");
  EXPECT_EQ(Curl("GET", "/api/v1/explore/services?port=0").status, 400);
  const json::Value policy = Curl("GET", "/api/v1/risk-policy").Json();
  EXPECT_EQ(policy["version"], 1);
  EXPECT_FALSE(policy["rules"].empty());

  // A finished job can be deleted, once; then it is gone for both routes.
  EXPECT_EQ(Curl("DELETE", "/api/v1/explore/jobs/" + jobId).status, 200);
  EXPECT_EQ(Curl("GET", "/api/v1/explore/jobs/" + jobId).status, 404);
  EXPECT_EQ(Curl("DELETE", "/api/v1/explore/jobs/" + jobId).status, 404);
}

// The kernel drops the gateway's neighbour entry (as it does when a sweep of the subnet fills the
// table while nothing talks to the gateway): the network has not changed, and the decoys keep
// running. A gateway that is gone pauses them.
TEST_F(ServiceLan, DecoysKeepRunningWhileTheGatewayAnswersAndPauseWhenItIsGone) {
  Start();
  const json::Value home = Home();
  ASSERT_EQ(home["verified"], true) << home;
  Onboard(home["fingerprint"]);
  if (HasFatalFailure()) return;
  EXPECT_EQ(Guard(), "approved");
  TouchDecoy("nas", "192.168.77.2");

  ForgetGateway();
  // Longer than a rebuild of the network list and a turn of the network watcher.
  const auto end = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < end && !HasFailure()) {
    EXPECT_EQ(Guard(), "approved");
    EXPECT_EQ(Status("redis"), "running: ");
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(Home(), home);
  TouchDecoy("nas", "192.168.77.2");

  auto down = lan_->RunIn("gateway", {"/usr/sbin/ip", "link", "set", "eth0", "down"});
  ASSERT_TRUE(down && down->status.Success());
  ForgetGateway();
  std::string status;
  for (int i = 0; i < 100 && status != "paused: Network identity unavailable"; ++i) {
    std::this_thread::sleep_for(200ms);
    status = Status("redis");
  }
  EXPECT_EQ(status, "paused: Network identity unavailable");
  EXPECT_EQ(Guard(), "unverified");
  auto refused = lan_->RunIn("nas", {"redis-cli", "-h", homelan::kSelf, "-p", std::to_string(kRedisPort), "PING"});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->status.Success()) << refused->out;
}

}  // namespace
