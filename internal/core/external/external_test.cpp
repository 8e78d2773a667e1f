#include "core/external/external.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "core/network/network.h"
#include "risk/risk.h"
#include "core/store/store_fixture.h"
#include "testlan/testlan.h"
#include "testpeer/testpeer.h"

namespace core {
namespace {

namespace json = base::json;

constexpr char kTarget[] = "81.2.69.160";

TEST(ExternalChecks, PreferencesAndTargets) {
  struct Case {
    ExternalScanPreferences prefs;
    std::string want;
  };
  std::vector<int64_t> many(101);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<int64_t>(i + 1);
  const Case cases[] = {
      {{.enabled = true, .ports = {22}}, "confirm that you manage this public network"},
      {{.enabled = true, .authorized = true}, "select between 1 and 100 TCP ports"},
      {{.ports = many}, "select between 1 and 100 TCP ports"},
      {{.ports = {22, 22}}, "use unique TCP ports from 1 to 65535"},
      {{.ports = {0}}, "use unique TCP ports from 1 to 65535"},
      {{.ports = {65536}}, "use unique TCP ports from 1 to 65535"},
      {{.enabled = true, .authorized = true, .ports = {443, 22}}, ""},
  };
  for (const Case& c : cases) {
    const base::Status got = ValidateExternalPreferences(c.prefs);
    EXPECT_EQ(got ? "" : got.error().Message(), c.want);
  }
  for (const char* bad : {"10.1.2.3", "100.64.0.1", "192.0.0.5", "192.0.2.1", "198.18.0.1", "198.51.100.7",
                          "203.0.113.9", "240.0.0.1", "255.255.255.255", "127.0.0.1", "169.254.1.1", "224.0.0.1",
                          "0.1.2.3", "172.16.0.1", "192.168.1.1", "2001:db8::1", "::ffff:8.8.8.8", "x"}) {
    EXPECT_FALSE(ValidExternalTarget(bad)) << bad;
  }
  EXPECT_TRUE(ValidExternalTarget(kTarget));
  EXPECT_TRUE(ValidExternalTarget("8.8.8.8"));
  EXPECT_EQ(DefaultExternalPorts().size(), 100u);
  EXPECT_TRUE(std::is_sorted(DefaultExternalPorts().begin(), DefaultExternalPorts().end()));
  EXPECT_EQ(ExternalPortSeverity(6379), "high");
  EXPECT_EQ(ExternalPortSeverity(22), "medium");
}

// A store, the approved simulated home network with its gateway's MAC known, and the loopback
// cloud; the scanner runs its cycles on the test's thread.
class ExternalTest : public OpenedStoreFixture {
 protected:
  void SetUp() override {
    auto lan = testlan::Lan::Build({});
    ASSERT_TRUE(lan) << lan.error().Message();
    lan_ = std::move(*lan);
    TouchGateway();
    OpenedStoreFixture::SetUp();
    auto cloud = testpeer::StartCloud(dir_);
    ASSERT_TRUE(cloud) << cloud.error().Message();
    cloud_ = std::move(*cloud);
    cloud_.Export();

    cfg_.onboarded = true;
    cfg_.bindAddress = lan_->Spec().self;
    cfg_.bindInterface = testlan::Lan::kInterface;
    cfg_.allowedNetworks = {lan_->Spec().prefix};
    for (const Network& n : ListNetworks()) {
      if (n.address == cfg_.bindAddress) cfg_.networkFingerprint = n.fingerprint;
    }
    ASSERT_FALSE(cfg_.networkFingerprint.empty());
    scanner_ = std::make_unique<ExternalScanner>(
        *store_, [this] { return std::make_shared<const Config>(cfg_); },
        [this](const std::string& topic) { topics_.push_back(topic); });
  }
  void TearDown() override {
    scanner_.reset();
    unsetenv("VELLASTONE_CLOUD_API");
    unsetenv("VELLASTONE_CA_FILE");
    OpenedStoreFixture::TearDown();
  }
  // A contact with the gateway puts its MAC into the neighbour table, which verifies the network.
  void TouchGateway() {
    base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    ::inet_pton(AF_INET, lan_->Spec().gateway.ip.c_str(), &to.sin_addr);
    (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  RouteReply Enable(std::vector<int64_t> ports, bool daily = true) {
    return scanner_->Save({.enabled = true, .daily = daily, .authorized = true, .ports = std::move(ports)});
  }
  void Findings(json::Value findings, json::Value job = json::Value::object()) {
    job["findings"] = std::move(findings);
    ASSERT_TRUE(cloud_.Control({{"job", job}}));
  }
  // A cycle that asks for a job, then one that imports its result.
  void ScanOnce(base::Time now) {
    scanner_->Cycle(now);
    ASSERT_EQ(ExternalState(*store_).status, "queued") << ExternalState(*store_).message;
    scanner_->Cycle(now);
  }
  // A cloud that takes the connection and never answers the TLS handshake; the test accepts
  // the cycle's connection and holds it.
  base::Fd SilentCloud() {
    base::Fd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    EXPECT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(silent.get(), 4), 0);
    EXPECT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&at), &len), 0);
    setenv("VELLASTONE_CLOUD_API", ("https://127.0.0.1:" + std::to_string(ntohs(at.sin_port))).c_str(), 1);
    return silent;
  }
  base::Fd Held(const base::Fd& silent) {
    pollfd p{silent.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1) << "the cycle calls the cloud";
    return base::Fd(::accept4(silent.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  // Every write to the store fails while on, as on a database that went read-only.
  void ReadOnly(bool on) {
    ASSERT_TRUE(store_->WithConnection(
        [&](Conn& c) { return c.ExecScript(std::string("PRAGMA query_only=") + (on ? "ON" : "OFF")); }));
  }
  std::vector<json::Value> Calls(const std::string& method) {
    std::vector<json::Value> out;
    for (auto& r : cloud_.Requests()) {
      if (r["method"] == method) out.push_back(r);
    }
    return out;
  }
  std::vector<Event> Events() {
    std::vector<Event> out;
    auto incidents = store_->Incidents(100, 0, "", "");
    EXPECT_TRUE(incidents);
    for (const Incident& i : *incidents) {
      auto detail = store_->Incident(i.id);
      EXPECT_TRUE(detail);
      for (Event& e : detail->events) out.push_back(std::move(e));
    }
    std::sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.id < b.id; });
    return out;
  }

  std::unique_ptr<testlan::Lan> lan_;
  testpeer::CloudStandIn cloud_;
  Config cfg_ = DefaultConfig();
  std::unique_ptr<ExternalScanner> scanner_;
  std::vector<std::string> topics_;
};

TEST_F(ExternalTest, AScanReachesTheCloudAndANewlyReachablePortAlertsOnce) {
  ASSERT_EQ(Enable({6379, 22, 443}).status, 200);
  const ExternalScanState saved = ExternalState(*store_);
  EXPECT_EQ(saved.prefs.ports, (std::vector<int64_t>{22, 443, 6379}));
  EXPECT_EQ(saved.status, "pending");
  EXPECT_EQ(saved.token.size(), 68u);
  EXPECT_EQ(saved.network, cfg_.networkFingerprint);

  Findings({{{"port", 22}, {"protocol", "ssh"}, {"banner", "SSH-2.0-OpenSSH_9.2 password=hunter2"}}});
  base::Time now = base::Now();
  ScanOnce(now);
  ExternalScanState st = ExternalState(*store_);
  EXPECT_EQ(st.status, "completed") << st.message;
  EXPECT_EQ(st.message, "1 of 3 selected TCP ports responded.");
  EXPECT_EQ(st.target, kTarget);
  EXPECT_TRUE(st.job.empty());
  EXPECT_EQ(st.nextScan, now.Unix() + 86400);
  EXPECT_EQ(st.baseline, (std::map<std::string, bool>{{"22", true}, {"443", false}, {"6379", false}}));

  // What the cloud was told and asked.
  const auto puts = Calls("PUT");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0]["path"], "/v1/external-scans/preferences");
  EXPECT_EQ(puts[0]["Authorization"], "Bearer " + saved.token);
  EXPECT_EQ(puts[0]["User-Agent"], "Vellastone-ExternalScan/1");
  EXPECT_EQ(*json::Parse(puts[0]["body"].get<std::string>()),
            json::Parse(R"({"enabled":true,"daily":true,"authorized":true,"ports":[22,443,6379]})").value());
  const auto posts = Calls("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["Content-Type"], "application/json");
  EXPECT_EQ(json::Parse(posts[0]["body"].get<std::string>()).value()["requestId"].get<std::string>().size(), 24u);
  ASSERT_EQ(Calls("GET").size(), 1u);

  std::vector<Event> events = Events();
  ASSERT_EQ(events.size(), 1u);
  const Event& open = events[0];
  EXPECT_EQ(open.detection, "external.port-open");
  EXPECT_EQ(open.origin, "external");
  EXPECT_EQ(open.destination, std::string(kTarget) + ":22");
  EXPECT_EQ(open.severity, "medium");
  EXPECT_EQ(open.summary, "TCP 22 is reachable from the internet");
  EXPECT_NE(open.evidence.find("Response (truncated):\nSSH-2.0-OpenSSH_9.2"), std::string::npos) << open.evidence;
  EXPECT_EQ(open.evidence.find("hunter2"), std::string::npos);
  ASSERT_TRUE(open.exposure);
  EXPECT_EQ(open.exposure->service, "SSH");
  EXPECT_TRUE(open.exposure->confirmed);
  EXPECT_EQ(open.exposure->change, "new");
  EXPECT_EQ(topics_, std::vector<std::string>{"event"});
  auto queued = Sql()->QueryRow("SELECT count(*) FROM deliveries");
  ASSERT_TRUE(queued);
  EXPECT_GE(queued->Int(0), 1);  // the desktop channel

  // The run route waits an hour; the same result a day later alerts nothing; a port that stopped
  // responding and responds again alerts as new.
  EXPECT_EQ(scanner_->RunNow(now).status, 409);
  now = now.Add(std::chrono::hours(25));
  ScanOnce(now);
  EXPECT_EQ(Events().size(), 1u);
  Findings(json::Value::array());
  now = now.Add(std::chrono::hours(25));
  ScanOnce(now);
  EXPECT_EQ(ExternalState(*store_).baseline.at("22"), false);
  Findings({{{"port", 22}, {"protocol", "ssh"}, {"banner", ""}}, {{"port", 6379}, {"protocol", "redis"}, {"banner", ""}}});
  ASSERT_EQ(scanner_->RunNow(now.Add(std::chrono::hours(2))).status, 202);
  ScanOnce(now.Add(std::chrono::hours(2)));
  events = Events();
  ASSERT_EQ(events.size(), 3u);
  const auto redis = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.destination.ends_with(":6379"); });
  ASSERT_NE(redis, events.end());
  EXPECT_EQ(redis->severity, "high");
  EXPECT_EQ(redis->exposure->service, risk::Assess(6379, "", "", false, false).service);
  EXPECT_FALSE(redis->exposure->confirmed);
}

TEST_F(ExternalTest, AnEmptyFirstScanRecordsOneClearEventAndANewAddressStartsAfresh) {
  ASSERT_EQ(Enable({22, 80}).status, 200);
  Findings(json::Value::array());
  const base::Time now = base::Now();
  ScanOnce(now);
  std::vector<Event> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].detection, "external.scan-complete");
  EXPECT_EQ(events[0].severity, "info");
  EXPECT_EQ(events[0].evidence,
            std::string("Checked 2 selected TCP ports on ") + kTarget +
                ". This does not assess UDP, IPv6, other ports, or prove the network is safe.");
  ScanOnce(now.Add(std::chrono::hours(25)));
  EXPECT_EQ(Events().size(), 1u);

  // The public address changed: a fresh baseline, and a scan at once.
  ASSERT_TRUE(cloud_.Control({{"target", "8.8.4.4"}, {"job", {{"findings", {{{"port", 80}, {"protocol", "http"}}}}}}}));
  scanner_->Cycle(now.Add(std::chrono::hours(26)));
  EXPECT_EQ(ExternalState(*store_).status, "queued");
  EXPECT_EQ(ExternalState(*store_).baselineTarget, "");
  scanner_->Cycle(now.Add(std::chrono::hours(26)));
  events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Event& e) { return e.destination == "8.8.4.4:80"; }), 1);
}

TEST_F(ExternalTest, RefusedResultsAndCloudFailures) {
  ASSERT_EQ(Enable({22}).status, 200);
  // A port that was not selected: refused, and the job is asked for again.
  Findings({{{"port", 23}, {"protocol", "telnet"}, {"banner", ""}}});
  const base::Time now = base::Now();
  ScanOnce(now);
  ExternalScanState st = ExternalState(*store_);
  EXPECT_EQ(st.status, "unavailable");
  EXPECT_EQ(st.message, "invalid external scan port");
  EXPECT_FALSE(st.job.empty());
  Findings({{{"port", 22}, {"protocol", "ssh"}, {"banner", ""}}, {{"port", 22}, {"protocol", "ssh"}, {"banner", ""}}});
  scanner_->Cycle(now);
  EXPECT_EQ(ExternalState(*store_).message, "duplicate external scan port");
  EXPECT_TRUE(Events().empty());

  // The cloud forgot the job: expired, and with daily scans a new job at the next cycle.
  ASSERT_TRUE(cloud_.Control({{"job", {{"status", 404}}}}));
  scanner_->Cycle(now);
  st = ExternalState(*store_);
  EXPECT_EQ(st.status, "expired");
  EXPECT_TRUE(st.scanNow);
  EXPECT_TRUE(st.job.empty());

  struct Case {
    json::Value control;
    std::string message;
  };
  const Case cases[] = {
      {{{"jobStatus", 409}}, "this public address was scanned recently; another scan can run after one hour"},
      {{{"jobStatus", 503}}, "Vellastone Cloud could not accept this request (HTTP 503); retrying automatically"},
      {{{"receipt", "not-hex"}}, "invalid external scan receipt"},
      {{{"target", "192.168.1.1"}}, "The API did not confirm a public IPv4 address."},
      {{{"enabled", false}}, "The API did not confirm a public IPv4 address."},
      {{{"preferencesStatus", 302}}, "Vellastone Cloud could not accept this request (HTTP 302); retrying automatically"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(cloud_.Control(c.control));
    scanner_->Cycle(now);
    st = ExternalState(*store_);
    EXPECT_EQ(st.status, "unavailable") << c.control;
    EXPECT_EQ(st.message, c.message) << c.control;
  }
  // The same request id is sent again until a job is accepted.
  std::set<std::string> requests;
  for (const auto& post : Calls("POST")) {
    requests.insert(json::Parse(post["body"].get<std::string>()).value()["requestId"].get<std::string>());
  }
  EXPECT_EQ(requests.size(), 2u);  // the first job's, and the one after the expiry

  setenv("VELLASTONE_CLOUD_API", "https://127.0.0.1:1", 1);
  scanner_->Cycle(now);
  EXPECT_EQ(ExternalState(*store_).message, "Vellastone Cloud is unavailable; retrying automatically");
}

// The routes answer while the cycle waits for a silent cloud, and a route's save made meanwhile
// is what stays stored.
TEST_F(ExternalTest, RoutesAnswerWhileTheCloudIsSilent) {
  ASSERT_EQ(Enable({22}).status, 200);
  const base::Fd silent = SilentCloud();
  std::atomic<bool> cycled = false;
  // Joined at the end of the test, after the held connection is let go.
  std::jthread cycle([&] {
    scanner_->Cycle(base::Now());
    cycled = true;
  });
  base::Fd held = Held(silent);

  EXPECT_EQ(scanner_->Overview().body["status"], "pending");
  EXPECT_EQ(scanner_->Save({.enabled = false, .daily = true, .ports = {22}}).status, 200);
  EXPECT_EQ(scanner_->RunNow(base::Now()).status, 409);
  EXPECT_FALSE(cycled) << "the routes answered only once the cycle had given up";
  held.reset();
  cycle.join();
  const ExternalScanState st = ExternalState(*store_);
  EXPECT_EQ(st.status, "disabled") << st.message;
  EXPECT_TRUE(st.revoke);
}

// A route whose save fails answers 500 and sends no kick, so the cycle under way must keep what
// it learnt: nothing else runs before the next minute's tick.
TEST_F(ExternalTest, ARouteWhoseSaveFailsLeavesTheCycleUnderWayItsOutcome) {
  ASSERT_EQ(Enable({22}).status, 200);
  const base::Fd silent = SilentCloud();
  std::jthread cycle([&] { scanner_->Cycle(base::Now()); });
  base::Fd held = Held(silent);
  ASSERT_NO_FATAL_FAILURE(ReadOnly(true));
  EXPECT_EQ(scanner_->Save({.enabled = false, .daily = true, .ports = {22}}).status, 500);
  EXPECT_EQ(scanner_->RunNow(base::Now()).status, 500);
  ASSERT_NO_FATAL_FAILURE(ReadOnly(false));
  held.reset();
  cycle.join();
  const ExternalScanState st = ExternalState(*store_);
  EXPECT_EQ(st.status, "unavailable") << "the cycle dropped its outcome for saves that were never written";
  EXPECT_EQ(st.message, "Vellastone Cloud is unavailable; retrying automatically");
  EXPECT_TRUE(st.prefs.enabled);
}

TEST_F(ExternalTest, RoutesAndTheGate) {
  // Outside the approved network nothing may be enabled; a stored state pauses.
  Config elsewhere = cfg_;
  cfg_.networkFingerprint.clear();
  RouteReply refused = Enable({22});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["error"], "connect to your approved home network before enabling external scans");
  cfg_ = elsewhere;
  cfg_.bindAddress = "::1";
  EXPECT_FALSE(ExternalNetworkAllowed(cfg_.networkFingerprint, cfg_));
  cfg_ = elsewhere;
  EXPECT_TRUE(ExternalNetworkAllowed(cfg_.networkFingerprint, cfg_));
  EXPECT_FALSE(ExternalNetworkAllowed("v2:other", cfg_));

  EXPECT_EQ(scanner_->RunNow(base::Now()).body["error"], "enable external scans on your approved home network first");
  ASSERT_EQ(Enable({22}).status, 200);
  EXPECT_EQ(scanner_->Save({.enabled = true, .ports = {22}}).body["error"],
            "confirm that you manage this public network");
  RouteReply overview = scanner_->Overview();
  EXPECT_EQ(overview.body["status"], "pending");
  EXPECT_EQ(overview.body["networkReady"], true);
  EXPECT_EQ(overview.body["defaultPorts"].size(), 100u);
  EXPECT_FALSE(overview.body.contains("token"));
  EXPECT_EQ(overview.body["preferences"]["ports"], json::Value::array({22}));

  // The network changes under a saved state: paused, and the cloud is told scans are off.
  cfg_.networkFingerprint = "v2:00000000000000000000000000000000";
  scanner_->Cycle(base::Now());
  ExternalScanState st = ExternalState(*store_);
  EXPECT_EQ(st.status, "paused");
  EXPECT_EQ(st.message, "External scans are paused outside the approved home network.");
  auto body = json::Parse(Calls("PUT").back()["body"].get<std::string>());
  EXPECT_EQ((*body)["enabled"], false);

  // Switched off: the cloud is told once more, then nothing is sent.
  cfg_ = elsewhere;
  ASSERT_EQ(scanner_->Save({.enabled = false, .daily = true, .ports = {22}}).status, 200);
  EXPECT_TRUE(ExternalState(*store_).revoke);
  scanner_->Cycle(base::Now());
  st = ExternalState(*store_);
  EXPECT_EQ(st.status, "disabled");
  EXPECT_FALSE(st.revoke);
  const size_t calls = cloud_.Requests().size();
  scanner_->Cycle(base::Now());
  EXPECT_EQ(cloud_.Requests().size(), calls);
}

}  // namespace
}  // namespace core
