// vellastone-pot on the simulated home network with the maker's cloud on loopback: a fresh
// install walks through onboarding by the API with its first scan, a decoy contact is shared with
// the cloud, and external scans are asked for.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/network/network.h"
#include "support/decoy_fixture.h"
#include "testlan/testlan.h"
#include "testpeer/testpeer.h"

namespace {

namespace json = base::json;
using namespace std::chrono_literals;

constexpr char kSelf[] = "192.168.77.10";
constexpr char kPrefix[] = "192.168.77.0/28";
constexpr int kRedisPort = 16379;

// A TCP connection to this computer's LAN address.
base::Fd ConnectLan(const char* ip, int port) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &to.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return base::Fd();
  return fd;
}

class CloudProgram : public testsupport::DecoyTest {
 protected:
  void SetUp() override {
    testlan::Options o;
    o.prefix = kPrefix;
    o.hosts = {{.name = "nas", .ip = "192.168.77.2", .services = {testlan::SSHBanner(22), testlan::Http(80)}}};
    auto lan = testlan::Lan::Build(o);
    ASSERT_TRUE(lan) << lan.error().Message();
    lan_ = std::move(*lan);
    (void)ConnectLan("192.168.77.1", 80);  // the gateway's MAC, which verifies the network
    DecoyTest::SetUp();
    auto cloud = testpeer::StartCloud(root_);
    ASSERT_TRUE(cloud) << cloud.error().Message();
    cloud_ = std::move(*cloud);
    cloud_.Export();
  }
  void TearDown() override {
    DecoyTest::TearDown();
    unsetenv("VELLASTONE_CLOUD_API");
    unsetenv("VELLASTONE_CA_FILE");
  }

  // The first setup: the approved LAN, the cache decoy, sharing of context, summaries and
  // evidence, automatic discovery off.
  json::Value FirstSetup() {
    json::Value cfg = Curl("GET", "/api/v1/config").Json();
    cfg["bindAddress"] = kSelf;
    cfg["bindInterface"] = testlan::Lan::kInterface;
    cfg["allowedNetworks"] = {kPrefix};
    for (const core::Network& n : core::ListNetworks()) {
      if (n.address == kSelf) cfg["networkFingerprint"] = n.fingerprint;
    }
    for (auto& m : cfg["modules"]) {
      m["enabled"] = m["id"] == "redis";
      if (m["id"] == "redis") m["endpoints"] = {{{"transport", "tcp"}, {"port", kRedisPort}}};
    }
    cfg["discovery"] = {{"enabled", false}, {"intervalMinutes", 60}, {"services", true}, {"serviceHours", 24}};
    cfg["sharing"] = {{"enabled", true},
                      {"profile", "custom"},
                      {"fields", {{"context", true}, {"summary", true}, {"evidence", true}}}};
    return cfg;
  }
  Reply Action(const std::string& action) {
    return Curl("POST", "/api/v1/onboarding/discovery", json::Write(json::Value{{"action", action}}));
  }
  json::Value WaitFor(const std::string& path, const std::function<bool(const json::Value&)>& done,
                      std::chrono::seconds limit) {
    json::Value v;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      v = Curl("GET", path).Json();
      if (done(v)) return v;
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << path << " did not get there: " << v;
    return v;
  }

  std::unique_ptr<testlan::Lan> lan_;
  testpeer::CloudStandIn cloud_;
};

TEST_F(CloudProgram, OnboardingRunsTheFirstScanAndSharesADecoyContact) {
  Start();
  json::Value st = Curl("GET", "/api/v1/onboarding").Json();
  EXPECT_EQ(st["state"], "");
  EXPECT_EQ(st["allowed"], false);
  Reply r = Action("skip");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Json()["error"], "this setup action is no longer available");
  EXPECT_EQ(Action("later").status, 400);

  const json::Value cfg = FirstSetup();
  r = Curl("POST", "/api/v1/onboarding/complete", json::Write(cfg));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["onboarded"], true);
  st = Curl("GET", "/api/v1/onboarding").Json();
  EXPECT_EQ(st["state"], "pending");
  EXPECT_EQ(st["allowed"], true) << st;
  EXPECT_EQ(st["target"], kPrefix);
  EXPECT_EQ(st["subnet"], kPrefix);
  EXPECT_EQ(st["commonPorts"], 75);
  EXPECT_EQ(st["backgroundDiscovery"], false);
  json::Value again = r.Json();
  r = Curl("POST", "/api/v1/onboarding/complete", json::Write(again));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Json()["error"], "setup has already been completed");

  r = Action("scan");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["state"], "running");
  EXPECT_EQ(r.Json()["scanId"].get<std::string>().size(), 24u);
  st = WaitFor("/api/v1/onboarding", [](const json::Value& v) { return v["state"] != "running"; }, 120s);
  EXPECT_EQ(st["state"], "completed");
  EXPECT_EQ(st["job"]["job"]["origin"], "first-run");
  EXPECT_EQ(st["job"]["job"]["request"]["portSet"], "common");
  EXPECT_EQ(Action("skip").Json()["error"], "this setup action is no longer available");
  EXPECT_EQ(Action("scan").Json()["error"], "the initial scan has already been completed or skipped");
  r = Action("dismiss");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["viewed"], true);
  EXPECT_EQ(r.Json()["state"], "completed");

  // A decoy contact with a password: its observations reach the cloud once each, with the
  // profile's members only and the password masked.
  {
    base::Fd c = ConnectLan(kSelf, kRedisPort);
    ASSERT_TRUE(c.Valid());
    const std::string hello = "AUTH hunter2-secret\r\nPING\r\nQUIT\r\n";
    ASSERT_EQ(::write(c.get(), hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
    (void)testsupport::ReadFor(c.get(), 1s);
  }
  const json::Value sharing = WaitFor(
      "/api/v1/sharing",
      [](const json::Value& v) {
        if (v["recent"].empty() || v["pending"] != 0) return false;
        for (const auto& row : v["recent"]) {
          if (row["state"] != "delivered") return false;
        }
        return true;
      },
      60s);
  EXPECT_EQ(sharing["endpoint"], cloud_.BaseURL() + "/v1/observations");
  std::set<std::string> rows, keys;
  for (const auto& row : sharing["recent"]) {
    rows.insert(row["id"]);
    EXPECT_EQ(row["message"], "Accepted by API");
  }
  const std::set<std::string> allowed = {"manufacturerPrefix", "destinationPort", "severity", "timestamp", "module",
                                         "kind",  "detection", "origin", "summary", "evidence"};
  size_t uploads = 0;
  for (const auto& req : cloud_.Requests()) {
    if (req["path"] != "/v1/observations") continue;
    ++uploads;
    keys.insert(req["Idempotency-Key"].get<std::string>());
    const std::string body = req["body"];
    EXPECT_EQ(body.find("hunter2-secret"), std::string::npos) << body;
    const json::Value envelope = json::Parse(body).value();
    EXPECT_EQ(envelope["id"], req["Idempotency-Key"]);
    EXPECT_EQ(envelope["observation"]["module"], "redis");
    EXPECT_EQ(envelope["observation"]["destinationPort"], kRedisPort);
    for (const auto& [k, v] : envelope["observation"].items()) EXPECT_TRUE(allowed.contains(k)) << k;
  }
  EXPECT_GE(uploads, 1u);
  EXPECT_EQ(keys.size(), uploads);  // none sent twice
  EXPECT_EQ(keys, rows);            // none lost
}

TEST_F(CloudProgram, ExternalScanRequestsReachTheCloud) {
  Start();
  ASSERT_EQ(Curl("POST", "/api/v1/onboarding/complete", json::Write(FirstSetup())).status, 200);
  EXPECT_EQ(Curl("GET", "/api/v1/external-scans").Json()["networkReady"], true);
  const json::Value prefs = {{"enabled", true}, {"daily", true}, {"authorized", true}, {"ports", {443, 22}}};
  Reply r = Curl("PUT", "/api/v1/external-scans", json::Write(prefs));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["saved"], true);
  const json::Value st = WaitFor(
      "/api/v1/external-scans", [](const json::Value& v) { return v["status"] == "queued"; }, 20s);
  EXPECT_EQ(st["target"], "81.2.69.160");
  EXPECT_EQ(st["preferences"]["ports"], json::Value({22, 443}));
  EXPECT_FALSE(st.contains("token"));
  r = Curl("POST", "/api/v1/external-scans/run");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Json()["error"], "a scan is in progress or completed within the last hour");
  std::vector<std::string> calls;
  for (const auto& req : cloud_.Requests()) calls.push_back(req["method"].get<std::string>() + " " + req["path"].get<std::string>());
  EXPECT_EQ(calls, (std::vector<std::string>{"PUT /v1/external-scans/preferences", "POST /v1/external-scans"}));
  r = Curl("PUT", "/api/v1/external-scans", json::Write(json::Value{{"enabled", true}, {"ports", {22}}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["error"], "confirm that you manage this public network");
}

}  // namespace
