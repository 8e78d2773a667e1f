// The router's JSON-RPC interface through the web front, connection by connection.
#include <gtest/gtest.h>

#include "base/json.h"
#include "device/testing/visits.h"
#include "sdk/clock.h"
#include "testkit/clock.h"

namespace decoys {
namespace {

using testing::Attacker;
using testing::HTTP;

std::string Ubus(std::string_view session, std::string_view object, std::string_view method, std::string_view args = "{}") {
  return HTTP("POST", "/ubus", "Content-Type: application/json\r\n",
              R"({"jsonrpc":"2.0","id":7,"method":"call","params":[")" + std::string(session) + R"(",")" +
                  std::string(object) + R"(",")" + std::string(method) + R"(",)" + std::string(args) + "]}");
}

base::json::Value Result(const testing::Visit& v) {
  EXPECT_EQ(v.response.status, 200);
  auto doc = base::json::Parse(v.response.body);
  if (!doc) {
    ADD_FAILURE() << v.response.body;
    return {};
  }
  EXPECT_EQ((*doc)["jsonrpc"], "2.0");
  EXPECT_EQ((*doc)["id"], 7);
  return (*doc)["result"];
}

std::string Login(Attacker& a, std::string_view user = "root", std::string_view password = "admin") {
  const testing::Visit v = a.Request(Ubus("00000000000000000000000000000000", "session", "login",
                                          R"({"username":")" + std::string(user) + R"(","password":")" + std::string(password) + R"("})"));
  const base::json::Value r = Result(v);
  EXPECT_EQ(v.event.summary, r[0] == 0 ? "Signed in to the simulated router" : "Attempted to sign in to the router");
  EXPECT_EQ(v.event.detection, "access.authentication");
  return r[0] == 0 ? r[1]["ubus_rpc_session"].get<std::string>() : "";
}

TEST(RouterAPI, SignInGivesASessionThatLaterConnectionsUse) {
  const testkit::ManualClock clock(int64_t{1800000000} * sdk::kNanosPerSecond);
  sdk::Input decoy;
  decoy.persona = {{"hostname", "gw"}};
  const std::string uptime = std::to_string(sdk::UptimeNanos(decoy) / sdk::kNanosPerSecond);
  Attacker a("router", decoy.persona);
  a.profile.localAddress = "192.168.1.1:80";
  a.profile.files["/etc/banner"] = "welcome";
  const std::string token = Login(a);
  ASSERT_EQ(token.size(), 32u);
  const base::json::Value login = base::json::Parse(a.simulation).value();
  EXPECT_EQ(login["token"], token);

  const struct {
    std::string object, method, args;
    std::string result;  // the result member, as JSON
    std::string detection, summary;
  } rows[] = {
      {"uci", "get", R"({"config":"network"})", R"([0,{"values":{"lan":{".type":"interface","proto":"static","ipaddr":"192.168.1.1"}}}])",
       "access.interaction", "Read simulated router settings"},
      {"uci", "set", R"({"config":"network","values":{"wan":{"proto":"dhcp","mtu":1500}}})", "[0]", "access.interaction",
       "Changed simulated router settings"},
      {"uci", "get", R"({"config":"network"})", R"([0,{"values":{"wan":{"proto":"dhcp","mtu":1500}}}])", "access.interaction",
       "Read simulated router settings"},
      {"uci", "set", R"({"config":"network","values":[1]})", "[2]", "access.interaction",
       "Submitted an administrative request to the simulated device"},
      {"uci", "set", R"({"config":"../x","values":{}})", "[2]", "access.interaction",
       "Submitted an administrative request to the simulated device"},
      {"uci", "commit", "{}", "[0]", "access.interaction", "Saved simulated router settings"},
      {"file", "exec", R"({"command":"/bin/sh","params":["-c","id"]})", R"([0,{"code":0,"stdout":"","stderr":""}])",
       "risk.execution", "Submitted a command through the router management API"},
      {"file", "read", R"({"path":"/etc/banner"})", R"([0,{"data":"welcome"}])", "access.interaction", "Read a simulated router file"},
      {"file", "read", R"({"path":"/etc/shadow"})", "[4]", "access.interaction", "Requested a file from the router"},
      {"system", "info", "{}",
       R"([0,{"uptime":)" + uptime + R"(,"localtime":1800000000,"memory":{"total":268435456,"free":134217728},"load":[0,0,0]}])",
       "access.interaction", "Read router status"},
      {"system", "board", "{}",
       R"([0,{"kernel":"5.15.150","hostname":"gw","system":"ARMv8 Processor","model":"Home Router","board_name":"generic,router",)"
       R"("release":{"distribution":"OpenWrt","version":"23.05.3","revision":"r23809","target":"armsr/armv8","description":"OpenWrt 23.05.3"}}])",
       "access.interaction", "Read router model and firmware information"},
      {"network.interface.lan", "status", "{}",
       R"([0,{"up":true,"pending":false,"available":true,"proto":"static","device":"br-lan","ipv4-address":[{"address":"192.168.1.1","mask":24}]}])",
       "access.interaction", "Read the router network configuration"},
      {"system", "reboot", "{}", "[0]", "risk.disruption", "Requested a router restart"},
      {"luci", "getVersion", "{}", "[3]", "access.interaction", "Requested an unsupported router operation"},
      {"session", "destroy", "{}", "[0]", "access.interaction", "Signed out of the router"},
      {"system", "info", "{}", "[6]", "access.authentication", "Attempted a router action without a valid session"},
  };
  for (const auto& row : rows) {
    const testing::Visit v = a.Request(Ubus(token, row.object, row.method, row.args));
    const std::string what = row.object + "." + row.method + " " + row.args;
    EXPECT_EQ(Result(v).dump(), row.result) << what;
    EXPECT_EQ(v.event.detection, row.detection) << what;
    EXPECT_EQ(v.event.summary, row.summary) << what;
    EXPECT_TRUE(v.event.evidence.starts_with("Service: router\nResponse: HTTP 200 OK\nPOST /ubus\n")) << v.event.evidence;
  }
}

TEST(RouterAPI, CallsNeedTheSessionOfTheirAttacker) {
  Attacker a("router");
  const testing::Visit none = a.Request(Ubus("00000000000000000000000000000000", "system", "board"));
  EXPECT_EQ(Result(none).dump(), "[6]");
  EXPECT_EQ(none.event.summary, "Attempted a router action without a valid session");
  EXPECT_TRUE(none.out.simulation.empty());
  const std::string token = Login(a);
  EXPECT_EQ(Result(a.Request(Ubus(std::string(32, 'f'), "system", "board"))).dump(), "[6]");
  EXPECT_EQ(Result(a.Request(Ubus(token, "system", "reboot"))).dump(), "[0]");
  // The request's id comes back as it was written.
  const testing::Visit v = a.Request(HTTP("POST", "/ubus", "", R"({"jsonrpc":"2.0","id":1.50e1,"method":"call","params":[")" + token +
                                                                   R"(","uci","commit",{}]})"));
  EXPECT_EQ(v.response.body, R"({"jsonrpc":"2.0","id":1.50e1,"result":[0]})");
}

TEST(RouterAPI, AReplyOverTheResponseLimitIsRefused) {
  Attacker a("router");
  a.profile.files["/tmp/big"] = std::string(40000, 'x');
  const std::string token = Login(a);
  const testing::Visit v = a.Request(Ubus(token, "file", "read", R"({"path":"/tmp/big"})"));
  ASSERT_EQ(v.out.events.size(), 1u);
  EXPECT_EQ(v.out.events[0].evidence, "API response exceeds limit");
  EXPECT_TRUE(v.out.data.empty() && v.out.close);
}

TEST(RouterAPI, ConfiguredCredentialsAreChecked) {
  Attacker a("router", {{"authentication", "configured"}, {"username", "root"}, {"password", "s3cret"}});
  EXPECT_EQ(Login(a, "root", "admin"), "");
  EXPECT_EQ(Login(a, "admin", "s3cret"), "");
  EXPECT_EQ(Login(a, "root", "s3cret").size(), 32u);
}

TEST(RouterAPI, MalformedCallsAreRefusedWithTheirMessages) {
  const struct {
    std::string request;
    int status;
    std::string message;
  } rows[] = {
      {HTTP("GET", "/ubus"), 405, "Use JSON-RPC POST"},
      {HTTP("POST", "/ubus", "", R"({"jsonrpc":"2.0","method":"call","params":["a","b","c"]})"), 400, "Invalid ubus call"},
      {HTTP("POST", "/ubus", "", R"({"jsonrpc":"1.0","method":"call","params":["a","b","c",{}]})"), 400, "Invalid ubus call"},
      {HTTP("POST", "/ubus", "", R"({"jsonrpc":"2.0","method":"list","params":["a","b","c",{}]})"), 400, "Invalid ubus call"},
      {HTTP("POST", "/ubus", "", R"({"jsonrpc":"2.0","jsonrpc":"2.0","method":"call","params":["a","b","c",{}]})"), 400,
       "Invalid ubus call"},
      {HTTP("POST", "/ubus", "", R"(["jsonrpc"])"), 400, "Invalid ubus call"},
      {HTTP("POST", "/ubus", "", R"({"jsonrpc":"2.0","method":"call","params":[1,"b","c",{}]})"), 400, "Invalid ubus parameters"},
      {HTTP("POST", "/ubus/call", "", R"({"jsonrpc":"2.0","method":"call","params":["a","b","c",[]]})"), 400,
       "Invalid ubus parameters"},
      {HTTP("POST", "/ubus", "", std::string(20, '[') + std::string(20, ']')), 400, "Invalid ubus call"},
  };
  for (const auto& row : rows) {
    Attacker a("router");
    const testing::Visit v = a.Request(row.request);
    EXPECT_EQ(v.response.status, row.status) << row.request;
    EXPECT_EQ(v.response.body, R"({"message":")" + row.message + R"("})") << row.request;
    EXPECT_EQ(v.response.headers.at("content-type"), "application/json");
  }
}

}  // namespace
}  // namespace decoys
