// The running service on the simulated home network, driven through its API: a scan with its
// progress, inventory and cancellation, a LAN device touching a decoy, and a restart.
#include <gtest/gtest.h>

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
  // the test's own scans run.
  void Onboard() {
    const Reply applied = Enable({{"redis", {{"tcp", kRedisPort}}}}, [](json::Value& c) {
      c["bindInterface"] = testlan::Lan::kInterface;
      c["bindAddress"] = homelan::kSelf;
      c["allowedNetworks"] = {homelan::kPrefix};
      c["allowUnfamiliarNetworks"] = true;
      c["discovery"] = {{"enabled", false}, {"intervalMinutes", 60}, {"services", true}, {"serviceHours", 24}};
    });
    ASSERT_EQ(applied.status, 200) << applied.body;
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
    const json::Value list = Curl("GET", "/api/v1/explore/inventory").Json();
    for (const auto& d : list["devices"]) {
      if (d["ip"] == ip) return d;
    }
    return {};
  }

  std::unique_ptr<testlan::Lan> lan_;
};

TEST_F(ServiceLan, ScansThroughTheAPIAndDecoyTouchesFillTheInventory) {
  Start();
  Onboard();
  if (HasFatalFailure()) return;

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
  json::Value incidents = WaitForIncidents(3);
  ASSERT_EQ(incidents.size(), 3u) << incidents;
  for (const auto& i : incidents) EXPECT_FALSE(i["sourceMac"].get<std::string>().empty()) << i;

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
  auto ping = lan_->RunIn("nas", {"redis-cli", "-h", homelan::kSelf, "-p", std::to_string(kRedisPort), "PING"});
  ASSERT_TRUE(ping) << ping.error().Message();
  EXPECT_EQ(ping->out, "PONG\n");
  json::Value decoy;
  for (int i = 0; i < 100 && decoy.is_null(); ++i) {
    for (const auto& inc : Incidents()) {
      if (inc["moduleId"] == "redis") decoy = inc;
    }
    if (decoy.is_null()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(decoy.is_null()) << Incidents();
  EXPECT_EQ(decoy["sourceIp"], "192.168.77.2");
  EXPECT_EQ(decoy["sourceMac"], kNasMac);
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
  EXPECT_EQ(Curl("GET", "/api/v1/explore/inventory").Json()["devices"].size(), 4u);
}

}  // namespace
