#include "explore/prober.h"

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "testlan/testlan.h"

namespace explore {
namespace {

using namespace std::chrono_literals;
using testlan::Service;

std::string Binary() {
  std::string s;
  for (int i = 0; i < 300; ++i) s += static_cast<char>(i % 32);
  return s;
}

testlan::Options Network() {
  testlan::Options o;
  o.hosts = {
      {.name = "nas",
       .ip = "192.168.77.20",
       .services = {testlan::TLSHttp(443, "/O=Home NAS/CN=nas.home"), testlan::SSHBanner(2222),
                    {.port = 993, .kind = Service::Kind::kGreeting, .greeting = "* OK plain text where TLS belongs\r\n"},
                    {.port = 2300, .kind = Service::Kind::kGreeting, .greeting = std::string(3000, 'a')},
                    {.port = 2301, .kind = Service::Kind::kGreeting, .greeting = Binary()},
                    {.port = 2302, .kind = Service::Kind::kSilent},
                    testlan::Http(8080, "Apache/2.4.57 (Debian)")},
       .filtered = {8081}},
      {.name = "camera", .ip = "192.168.77.30", .dropPing = true},
  };
  return o;
}

class ProberTest : public testing::Test {
 protected:
  void SetUp() override {
    auto lan = testlan::Lan::Build(Network());
    ASSERT_TRUE(lan) << lan.error().Message();
    lan_ = std::move(*lan);
    prober_.source = "192.168.77.10";
    prober_.banners = true;
  }
  Result Probe(const std::string& ip, int port) { return prober_.Probe(stop_.get_token(), ip, port); }

  std::unique_ptr<testlan::Lan> lan_;
  NetworkProber prober_;
  std::stop_source stop_;
};

TEST_F(ProberTest, ConnectOutcomes) {
  Result closed = Probe("192.168.77.20", 22);
  EXPECT_EQ(closed.state, "closed");
  EXPECT_EQ(closed.method, "TCP refused");
  EXPECT_EQ(closed.service, "SSH");
  prober_.timeout = 300ms;
  Result filtered = Probe("192.168.77.20", 8081);
  EXPECT_EQ(filtered.state, "no-response");
  EXPECT_TRUE(filtered.method.empty());
  EXPECT_TRUE(filtered.note.empty());
  EXPECT_GE(filtered.latencyMs, 250);
  prober_.source = "10.1.1.1";  // not an address of this computer
  Result unbound = Probe("192.168.77.20", 22);
  EXPECT_EQ(unbound.state, "error");
  EXPECT_EQ(unbound.note, "Connection unavailable");
}

TEST_F(ProberTest, TLSAndHTTP) {
  Result r = Probe("192.168.77.20", 443);
  EXPECT_EQ(r.state, "open");
  EXPECT_EQ(r.method, "TCP connected");
  EXPECT_EQ(r.service, "HTTPS");
  EXPECT_TRUE(r.confirmed);
  EXPECT_TRUE(r.banner.starts_with("TLS 1.3 \u00b7 TLS_")) << r.banner;
  EXPECT_NE(r.banner.find("\nCertificate trust not evaluated\nSubject: CN=nas.home,O=Home NAS\nIssuer: "
                          "CN=nas.home,O=Home NAS\nExpires: "),
            std::string::npos)
      << r.banner;
  EXPECT_NE(r.banner.find("Z\nHTTP/1.0 200 OK\r\nServer: lan-httpd/1.0\r\n"), std::string::npos) << r.banner;

  Result http = Probe("192.168.77.20", 8080);
  EXPECT_EQ(http.service, "HTTP");
  EXPECT_TRUE(http.confirmed);
  EXPECT_TRUE(http.banner.starts_with("HTTP/1.0 200 OK\r\nServer: Apache/2.4.57 (Debian)\r\n")) << http.banner;
  EXPECT_EQ(http.banner.find("<html>"), std::string::npos);  // HEAD: no body

  Result notTLS = Probe("192.168.77.20", 993);
  EXPECT_EQ(notTLS.state, "open");
  EXPECT_EQ(notTLS.note, "TLS handshake did not complete");
  EXPECT_EQ(notTLS.service, "IMAP over TLS");
  EXPECT_FALSE(notTLS.confirmed);
  EXPECT_TRUE(notTLS.banner.empty());
}

TEST_F(ProberTest, Greetings) {
  Result ssh = Probe("192.168.77.20", 2222);
  EXPECT_EQ(ssh.service, "SSH");
  EXPECT_TRUE(ssh.confirmed);
  EXPECT_EQ(ssh.banner, "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n");

  Result text = Probe("192.168.77.20", 2300);
  EXPECT_EQ(text.service, "Unknown");
  EXPECT_EQ(text.banner, std::string(2048, 'a'));
  EXPECT_TRUE(text.truncated);

  Result binary = Probe("192.168.77.20", 2301);
  EXPECT_TRUE(binary.banner.starts_with("Binary greeting (hex)\n00000000  00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d "
                                        "0e 0f  |................|\n"))
      << binary.banner;
  EXPECT_EQ(std::count(binary.banner.begin(), binary.banner.end(), '\n'), 9);
  EXPECT_TRUE(binary.truncated);

  Result silent = Probe("192.168.77.20", 2302);
  EXPECT_EQ(silent.state, "open");
  EXPECT_EQ(silent.note, "No greeting returned");
  EXPECT_TRUE(silent.banner.empty());

  prober_.redact = [](std::string_view s) { return std::string(s).replace(0, 3, "***"); };
  EXPECT_EQ(Probe("192.168.77.20", 2222).banner, "***-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n");
}

TEST_F(ProberTest, LocalDecoysAndPacing) {
  prober_.skip = [](const std::string& ip, int port) { return ip == "192.168.77.20" && port == 2222; };
  prober_.pace = std::make_shared<Pace>(10s);
  const auto start = std::chrono::steady_clock::now();
  Result excluded = Probe("192.168.77.20", 2222);
  EXPECT_EQ(excluded.state, "excluded");
  EXPECT_EQ(excluded.note, "Vellastone decoy");
  EXPECT_FALSE(excluded.localDecoy);
  // The exclusion took no tick: the first real probe goes at once.
  prober_.includeLocalDecoys = true;
  Result included = Probe("192.168.77.20", 2222);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(included.state, "open");
  EXPECT_TRUE(included.localDecoy);
  // The next tick is ten seconds away; a stop ends the wait.
  std::jthread stopper([this] {
    std::this_thread::sleep_for(200ms);
    stop_.request_stop();
  });
  EXPECT_EQ(Probe("192.168.77.20", 2222).state, "cancelled");
}

TEST_F(ProberTest, HostDiscovery) {
  Result nas = Probe("192.168.77.20", 0);
  EXPECT_EQ(nas.state, "reachable");
  EXPECT_EQ(nas.method, "ICMP echo");
  EXPECT_EQ(nas.port, 0);
  EXPECT_TRUE(nas.service.empty());

  Result camera = Probe("192.168.77.30", 0);
  EXPECT_EQ(camera.state, "reachable");
  EXPECT_EQ(camera.method, "TCP refused \u00b7 443/tcp");
  EXPECT_EQ(camera.note, "No ICMP reply; used TCP discovery");

  prober_.timeout = 300ms;
  Result absent = Probe("192.168.77.99", 0);
  EXPECT_EQ(absent.state, "no-response");
  EXPECT_EQ(absent.note, "No ICMP reply; used TCP discovery");

  std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "1 0\n";
  Result noICMP = Probe("192.168.77.20", 0);
  EXPECT_EQ(noICMP.state, "reachable");
  EXPECT_EQ(noICMP.method, "TCP connected \u00b7 443/tcp");
  EXPECT_EQ(noICMP.note, "ICMP unavailable; used TCP discovery");
}

// A prober that records how many probes run at once; each probe waits a little for the others.
class CountingProber : public Prober {
 public:
  Result Probe(std::stop_token, const std::string& address, int port) override {
    const int now = ++running_;
    int seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    for (int i = 0; i < 100 && running_.load() < 32; ++i) std::this_thread::sleep_for(1ms);
    --running_;
    return Result{.ip = address, .port = port, .state = "open"};
  }
  std::atomic<int> running_{0}, peak_{0};
};

TEST(RunTest, WorkersAndOrder) {
  Plan plan;
  for (int i = 1; i <= 50; ++i) plan.hosts.push_back(base::IPAddr::V4(192, 168, 77, static_cast<uint8_t>(i)));
  plan.ports = {22, 80};
  for (int workers : {0, 4, 40}) {
    CountingProber prober;
    plan.workers = workers;
    std::set<std::pair<std::string, int64_t>> seen;
    const auto caller = std::this_thread::get_id();
    explore::Run(std::stop_token(), prober, [&](Result r) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      seen.insert({r.ip, r.port});
    }, plan);
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_EQ(prober.peak_.load(), workers == 4 ? 4 : 32) << workers;
  }
  Plan discovery;
  discovery.hosts = {base::IPAddr::V4(192, 168, 77, 1)};
  CountingProber prober;
  std::vector<int64_t> ports;
  explore::Run(std::stop_token(), prober, [&](Result r) { ports.push_back(r.port); }, discovery);
  EXPECT_EQ(ports, std::vector<int64_t>{0});
}

TEST(RunTest, AStopAbandonsTheRest) {
  Plan plan;
  for (int i = 0; i < 256; ++i) plan.hosts.push_back(base::IPAddr::V4(10, 0, 0, static_cast<uint8_t>(i)));
  plan.ports = {1, 2, 3, 4, 5, 6, 7, 8};
  CountingProber prober;
  std::stop_source stop;
  int results = 0;
  explore::Run(stop.get_token(), prober, [&](Result) {
    if (++results == 100) stop.request_stop();
  }, plan);
  EXPECT_GE(results, 100);
  EXPECT_LT(results, 200);
}

TEST(NamesTest, PortTables) {
  EXPECT_EQ(ServiceName(22), "SSH");
  EXPECT_EQ(ServiceName(32400), "Plex");
  EXPECT_EQ(ServiceName(8080), "HTTP");  // the HTTP set
  EXPECT_EQ(ServiceName(2222), "Unknown");
  EXPECT_TRUE(TLSPort(8883));
  EXPECT_FALSE(TLSPort(8080));
  EXPECT_TRUE(HTTPPort(443));
  EXPECT_FALSE(HTTPPort(22));
}

TEST(ResultTest, WireForm) {
  Result r{.ip = "192.168.77.20", .port = 22, .state = "closed", .method = "TCP refused", .service = "SSH"};
  EXPECT_EQ(base::json::Encode(r),
            R"({"at":"0001-01-01T00:00:00.000000000Z","ip":"192.168.77.20","port":22,"state":"closed",)"
            R"("method":"TCP refused","service":"SSH"})");
}

}  // namespace
}  // namespace explore
