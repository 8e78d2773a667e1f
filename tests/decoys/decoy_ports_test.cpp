// Ports of the running service: several decoys on one shared listener, each connection reaching
// the decoy its first bytes choose, and decoys turned off when another program holds their ports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/decoy_fixture.h"

namespace {

using testsupport::Connect;
namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

constexpr int kSharedPort = 18090;

// A listening socket of the test's own on 127.0.0.1:port, standing for another program.
base::Fd Occupy(int port) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // connections of earlier tests may linger
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 4) != 0) return {};
  return fd;
}

class DecoyPorts : public testsupport::DecoyTest {
 protected:
  // Every stored event of every incident.
  std::vector<json::Value> Events() {
    std::vector<json::Value> out;
    for (const auto& inc : Incidents()) {
      const json::Value detail = Curl("GET", "/api/v1/incidents/" + inc["id"].get<std::string>()).Json();
      for (const auto& e : detail["events"]) out.push_back(e);
    }
    return out;
  }
  // The summaries of the events recorded for a decoy, waiting until one contains `want`.
  std::vector<std::string> SummariesOf(const std::string& module, const std::string& want) {
    std::vector<std::string> out;
    for (int i = 0; i < 200; ++i) {
      out.clear();
      bool found = false;
      for (const auto& e : Events()) {
        if (e["moduleId"] != module) continue;
        out.push_back(e["summary"]);
        found |= out.back().find(want) != std::string::npos;
      }
      if (found) break;
      std::this_thread::sleep_for(50ms);
    }
    return out;
  }
  json::Value StatusModule(const std::string& id) {
    const json::Value status = Curl("GET", "/api/v1/status").Json();
    for (const auto& m : status["config"]["modules"]) {
      if (m["id"] == id) return m;
    }
    return {};
  }
};

// The web interface and the broker share one port: a plain HTTP request goes to the router's
// engine, a TLS client hello (first byte 0x16) to the broker's, which refuses it as a packet.
TEST_F(DecoyPorts, HTTPAndTLSOnOnePortReachTheirOwnEngines) {
  Start();
  const Reply applied = Enable({{"router", {{"tcp", kSharedPort}}}, {"mqtt", {{"tcp", kSharedPort}}}},
                               [](json::Value& c) {
                                 for (auto& m : c["modules"]) {
                                   json::Value routing = {{"schemaVersion", 1}, {"group", "lab"}, {"mode", "prefix"}};
                                   if (m["id"] == "router") routing["fallback"] = true;
                                   if (m["id"] == "mqtt") routing["prefixes"] = {"16"};
                                   if (m["id"] == "router" || m["id"] == "mqtt") m["routing"] = routing;
                                 }
                               });
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(Status("router"), "running: ");
  EXPECT_EQ(Status("mqtt"), "running: ");

  auto http = base::RunCommand({"curl", "-s", "-m", "10", "http://127.0.0.1:" + std::to_string(kSharedPort) + "/"},
                               15s, 1 << 20);
  ASSERT_TRUE(http) << http.error().Message();
  EXPECT_NE(http->out.find("<title>"), std::string::npos) << http->out;
  auto tls = base::RunCommand({"sh", "-c",
                               "openssl s_client -connect 127.0.0.1:" + std::to_string(kSharedPort) +
                                   " -servername cache.home </dev/null 2>&1"},
                              15s, 1 << 20);
  ASSERT_TRUE(tls) << tls.error().Message();

  const auto router = SummariesOf("router", "Requested");
  EXPECT_NE(std::find(router.begin(), router.end(), "Connected to Web devices"), router.end()) << json::Value(router);
  const auto broker = SummariesOf("mqtt", "Sent an unsupported or malformed MQTT packet");
  EXPECT_EQ(broker, (std::vector<std::string>{"Connected to MQTT broker", "Sent an unsupported or malformed MQTT packet"}));
  for (const auto& e : Events()) EXPECT_NE(e["moduleId"], "@routing") << e;

  // With the broker turned off its rule stays on the listener as a blocked route: a hello now
  // ends unrouted.
  ASSERT_EQ(Enable({{"router", {{"tcp", kSharedPort}}}}).status, 200);
  EXPECT_EQ(Status("router"), "running: ");
  const size_t before = Events().size();
  ASSERT_TRUE(base::RunCommand({"sh", "-c",
                                "openssl s_client -connect 127.0.0.1:" + std::to_string(kSharedPort) +
                                    " </dev/null >/dev/null 2>&1"},
                               15s, 1 << 20));
  const auto unrouted = SummariesOf("@routing", "Requested a disabled decoy on a shared port");
  EXPECT_EQ(unrouted, std::vector<std::string>{"Requested a disabled decoy on a shared port"});
  EXPECT_EQ(Events().size(), before + 1) << "nothing reached the broker";
}

// A client that connects to a shared web port and says nothing is kept open, without a worker,
// as a real web server keeps it (a close within a few seconds reads as a wrapped port to a
// scanner), and gets its page when it speaks; one that never speaks is let go at the silence
// limit.
TEST_F(DecoyPorts, ASilentClientOnASharedWebPortIsKeptUntilItSpeaks) {
  Start();
  ASSERT_EQ(Enable({{"router", {{"tcp", kSharedPort}}}, {"dvr", {{"tcp", kSharedPort}}}}).status, 200);
  ASSERT_EQ(Status("router"), "running: ");
  base::Fd quiet = Connect(kSharedPort);
  base::Fd silent = Connect(kSharedPort);
  ASSERT_TRUE(quiet && silent);
  const auto connected = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(5500ms);
  EXPECT_EQ(ActiveWorkers(), 0) << "silence holds no worker";
  EXPECT_LE(testsupport::WorkerProcesses(child_->Pid()), 2)
      << "only the one booted ahead for the shared port, and the origin it was copied from";
  pollfd p{quiet.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "still connected, and nothing was sent";
  ASSERT_TRUE(base::WriteAll(quiet.get(), "GET / HTTP/1.0\r\n\r\n"));
  const std::string page = testsupport::ReadFor(quiet.get(), 5000ms);
  EXPECT_TRUE(page.starts_with("HTTP/1.")) << page;
  EXPECT_NE(page.find("<title>"), std::string::npos) << page;

  EXPECT_EQ(testsupport::ReadFor(silent.get(), 8000ms), "");
  const auto closed_after = std::chrono::steady_clock::now() - connected;
  EXPECT_GE(closed_after, 9500ms);
  EXPECT_LT(closed_after, 13s) << "let go at the silence limit";
  for (const auto& e : Events()) EXPECT_NE(e["moduleId"], "@routing") << "silence on a web port leaves no event";
}

// Another program holds the cache's port and the camera's shared port before the service starts:
// those decoys are turned off with the reason, the discovery decoy keeps its UDP port, the rest
// run. They stay off after the ports are free until the user enables them again.
TEST_F(DecoyPorts, PortsHeldByAnotherProgramTurnTheirDecoysOff) {
  Start();
  ASSERT_EQ(Enable({{"redis", {{"tcp", 16379}}},
                    {"mqtt", {{"tcp", 11883}}},
                    {"camera", {{"tcp", 18081}}},
                    {"onvif", {{"tcp", 18081}, {"udp", 13702}}}})
                .status,
            200);
  const int64_t revision = Curl("GET", "/api/v1/config").Json()["revision"];
  Stop();


  base::Fd cache = Occupy(16379), web = Occupy(18081);
  ASSERT_TRUE(cache && web);
  Start();
  const json::Value redis = StatusModule("redis");
  EXPECT_EQ(redis["status"], "disabled");
  EXPECT_EQ(redis["enabled"], false);
  EXPECT_EQ(redis["detail"],
            "Turned off automatically because another service is using TCP 16379. Change the port or stop that "
            "service, then enable this decoy to retry.");
  EXPECT_EQ(redis["autoDisabledReason"], redis["detail"]);
  EXPECT_EQ(StatusModule("camera")["detail"],
            "Turned off automatically because another service is using TCP 18081. Change the port or stop that "
            "service, then enable this decoy to retry.");
  EXPECT_EQ(Status("onvif"), "limited: Port 18081: Already used by another service");
  EXPECT_EQ(Status("mqtt"), "running: ");
  EXPECT_TRUE(Connect(11883));
  EXPECT_EQ(Curl("GET", "/api/v1/config").Json()["revision"], revision + 1) << "stored once";

  // Another change keeps them off, with their reason.
  json::Value cfg = Curl("GET", "/api/v1/config").Json();
  cfg["alertThreshold"] = "high";
  ASSERT_EQ(Curl("PUT", "/api/v1/config", json::Write(cfg)).status, 200);
  EXPECT_TRUE(Status("redis").starts_with("disabled: Turned off automatically")) << Status("redis");

  // Freed ports and the user's enabling bring them back, the reason gone.
  cache.reset();
  web.reset();
  cfg = Curl("GET", "/api/v1/config").Json();
  for (auto& m : cfg["modules"]) {
    if (m["id"] == "redis" || m["id"] == "camera") m["enabled"] = true;
  }
  ASSERT_EQ(Curl("PUT", "/api/v1/config", json::Write(cfg)).status, 200);
  EXPECT_EQ(Status("redis"), "running: ");
  EXPECT_EQ(Status("camera"), "running: ");
  EXPECT_EQ(Status("onvif"), "running: ");
  EXPECT_FALSE(StatusModule("redis").contains("autoDisabledReason"));
  auto ping = base::RunCommand({"redis-cli", "-p", "16379", "PING"}, 10s, 4096);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->out, "PONG\n");
}

}  // namespace
