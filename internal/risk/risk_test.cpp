#include "risk/risk.h"

#include <set>

#include <gtest/gtest.h>

#include "base/json.h"

namespace risk {
namespace {

constexpr const char* kPortHint = "Port hint \u00b7 service not confirmed";

TEST(CatalogTest, HoldsTwentyThreeRulesWithSeventyFourDistinctPorts) {
  const auto rules = Catalog();
  ASSERT_EQ(rules.size(), 23u);
  EXPECT_EQ(rules.front().id, "ssh");
  EXPECT_EQ(rules.back().id, "secure-files");
  std::set<int64_t> ports;
  size_t count = 0;
  for (const Rule& r : rules) {
    count += r.ports.size();
    ports.insert(r.ports.begin(), r.ports.end());
    EXPECT_FALSE(r.reason.empty()) << r.id;
    EXPECT_FALSE(r.action.empty()) << r.id;
  }
  EXPECT_EQ(count, 74u);
  EXPECT_EQ(ports.size(), 74u);
  // The caller owns its copy.
  auto mine = Catalog();
  mine[0].title = "changed";
  EXPECT_EQ(Catalog()[0].title, "Remote command access");
  EXPECT_EQ(base::json::Encode(rules[20]),
            R"({"id":"dns","service":"DNS","ports":[53],"level":"low","title":"Review network name service",)"
            R"("reason":"This device may answer network name lookups. This is expected on many home routers.",)"
            R"("action":"Confirm this is your router or an intended DNS server. Keep it updated and avoid exposing )"
            R"(it outside your home network."})");
}

TEST(CatalogTest, UnknownIdsGiveTheUnknownRule) {
  for (const char* id : {"", "local-decoy", "ssh1", "nope"}) {
    const Rule r = RuleByID(id);
    EXPECT_EQ(r.id, "unknown") << id;
    EXPECT_TRUE(r.ports.empty());
  }
  EXPECT_EQ(RuleByID("camera").ports, (std::vector<int64_t>{554, 8554, 9000}));
}

struct AssessCase {
  const char* name;
  int64_t port;
  const char* service;
  std::string banner;
  bool confirmed;
  bool local;
  const char* id;
  const char* level;
  const char* basis;
};

void PrintTo(const AssessCase& c, std::ostream* os) { *os << c.name; }

class AssessTable : public testing::TestWithParam<AssessCase> {};

TEST_P(AssessTable, Rates) {
  const AssessCase& c = GetParam();
  const Assessment a = Assess(c.port, c.service, c.banner, c.confirmed, c.local);
  EXPECT_EQ(a.id, c.id);
  EXPECT_EQ(a.level, c.level);
  EXPECT_EQ(a.basis, c.basis);
  EXPECT_EQ(a.port, c.port);
  EXPECT_EQ(a.version, 1);
}

const std::string kDocker = "HTTP/1.1 200 OK\r\nApi-Version: 1.43\r\nDocker-Experimental: false\r\n\r\n";
const std::string kBasic = "HTTP/1.0 200 OK\r\nWWW-Authenticate: BASIC realm=\"cam\"\r\n\r\n";
const std::string kTLS = "TLS 1.3 \u00b7 TLS_AES_128_GCM_SHA256\nCertificate trust not evaluated\n";

INSTANTIATE_TEST_SUITE_P(
    Risk, AssessTable,
    testing::Values(
        AssessCase{"ssh_port_hint", 22, "", "", false, false, "ssh", "medium", kPortHint},
        AssessCase{"unknown_port", 40000, "", "", false, false, "unknown", "low", kPortHint},
        AssessCase{"ssh15", 22, "SSH", "SSH-1.5-OldServer\r\n", true, false, "ssh1", "high", "Protocol greeting"},
        AssessCase{"ssh199", 2200, "", "SSH-1.99-Compat\r\n", false, false, "ssh", "medium", "Protocol greeting"},
        AssessCase{"vnc", 5999, "", "RFB 003.008\n", false, false, "vnc", "medium", "Protocol greeting"},
        AssessCase{"http_on_docker_port", 2375, "HTTP", "", true, false, "docker", "medium",
                   "Port hint \u00b7 API not confirmed"},
        AssessCase{"http_on_8080", 8080, "HTTP", "", true, false, "web", "low", "Identified response"},
        AssessCase{"confirmed_other_name", 445, "SMB", "", true, false, "smb", "medium", kPortHint},
        AssessCase{"confirmed_redis_any_case", 7777, "Redis", "", true, false, "database", "medium",
                   "Identified response"},
        AssessCase{"docker_headers", 2375, "HTTP", kDocker, true, false, "docker-http", "high",
                   "HTTP response headers"},
        AssessCase{"docker_denied", 2375, "HTTP", "HTTP/1.1 401 No\r\nApi-Version: 1\r\nDocker-Experimental: x\r\n\r\n",
                   true, false, "docker", "medium", "Port hint \u00b7 API not confirmed"},
        AssessCase{"docker_over_tls", 2376, "HTTPS", kTLS + kDocker, true, false, "docker", "medium",
                   "Port hint \u00b7 API not confirmed"},
        AssessCase{"basic_plain", 80, "HTTP", kBasic, true, false, "http-basic", "medium", "HTTP response headers"},
        AssessCase{"basic_over_tls", 443, "HTTPS", kTLS + kBasic, true, false, "web", "low", "Identified response"},
        AssessCase{"iis6_over_tls", 443, "HTTPS", kTLS + "HTTP/1.1 200 OK\r\nServer: Microsoft-IIS/6.0\r\n\r\n", true,
                   false, "legacy-web", "medium", "HTTP Server header"},
        AssessCase{"status_on_seventh_line", 443, "HTTPS", kTLS + "a\nb\nc\nd\nHTTP/1.1 200 OK\r\nServer: Microsoft-IIS/6.0\r\n\r\n",
                   true, false, "web", "low", "Identified response"},
        AssessCase{"status_on_second_plain_line", 80, "HTTP", "hello\nHTTP/1.1 200 OK\r\nServer: Microsoft-IIS/6.0\r\n\r\n",
                   true, false, "web", "low", "Identified response"},
        AssessCase{"decoy_beats_ssh1", 22, "SSH", "SSH-1.5-x", true, true, "local-decoy", "info", "Local listener"},
        AssessCase{"port_zero", 0, "", "", false, false, "unknown", "low", kPortHint}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AssessTest, PortHintsRewriteTheReason) {
  EXPECT_EQ(Assess(22, "", "", false, false).reason,
            "Port 22 is commonly used for SSH, but the service is not confirmed. " + RuleByID("ssh").reason);
  EXPECT_EQ(Assess(40000, "", "", false, false).reason,
            "Port 40000 is commonly used for Unidentified service, but the service is not confirmed. A connection "
            "point responded, but the application behind it is not identified.");
  EXPECT_EQ(Assess(8080, "HTTP", "", true, false).reason, RuleByID("web").reason);
  EXPECT_EQ(base::json::Encode(Assess(53, "DNS", "", true, false)),
            R"({"port":53,"version":1,"id":"dns","level":"low","title":"Review network name service",)"
            R"("reason":"Port 53 is commonly used for DNS, but the service is not confirmed. This device may answer )"
            R"(network name lookups. This is expected on many home routers.","action":"Confirm this is your router )"
            R"(or an intended DNS server. Keep it updated and avoid exposing it outside your home network.",)"
            "\"basis\":\"Port hint \u00b7 service not confirmed\",\"service\":\"DNS\"}");
}

TEST(AssessTest, OnlyTheFirst2048BytesCount) {
  const std::string late = "HTTP/1.1 200 OK\r\n" + std::string(2100, 'x') + "\r\nWWW-Authenticate: Basic\r\n\r\n";
  EXPECT_EQ(Assess(80, "HTTP", late, true, false).id, "web");
  const std::string early = "HTTP/1.1 200 OK\r\nwww-authenticate: basic\r\n" + std::string(3000, 'x');
  EXPECT_EQ(Assess(80, "HTTP", early, true, false).id, "http-basic");
}

TEST(HeadersTest, ReadsTheResponseHead) {
  auto h = Headers("HTTP/1.1 403 Forbidden\r\nServer:  nginx \r\nno colon\r\nSERVER: later\r\n\r\nX-After: body");
  ASSERT_TRUE(h.headers);
  EXPECT_TRUE(h.denied);
  EXPECT_FALSE(h.tls);
  EXPECT_EQ(h.headers->at("server"), "later");
  EXPECT_FALSE(h.headers->contains("x-after"));
  EXPECT_FALSE(Headers("HTTP/1.1\r\n\r\n").headers);  // one field only
  EXPECT_FALSE(Headers("HTTP/1.").headers);           // too short
}

TEST(StrongerTest, PrefersRankThenTheEarlierId) {
  const auto ssh = Assess(22, "", "", false, false);
  const auto db = Assess(3306, "", "", false, false);
  const auto low = Assess(80, "", "", false, false);
  const auto info = Assess(22, "", "", false, true);
  EXPECT_EQ(Stronger(ssh, db)->id, "database");
  EXPECT_EQ(Stronger(db, ssh)->id, "database");
  EXPECT_EQ(Stronger(info, low)->id, "web");
  EXPECT_EQ(Stronger(low, info)->id, "web");
  EXPECT_EQ(Stronger(ssh, std::nullopt)->id, "ssh");
  EXPECT_EQ(Stronger(std::nullopt, ssh)->id, "ssh");
  EXPECT_FALSE(Stronger(std::nullopt, std::nullopt));
  auto same = ssh;
  same.port = 2222;
  EXPECT_EQ(Stronger(ssh, same)->port, 22);  // equal ids keep the first
}

TEST(LevelTest, RanksAndLabels) {
  EXPECT_EQ(Rank("info"), 0);
  EXPECT_EQ(Rank("low"), 1);
  EXPECT_EQ(Rank("medium"), 2);
  EXPECT_EQ(Rank("high"), 3);
  EXPECT_EQ(Rank("critical"), 0);
  EXPECT_EQ(Label("medium"), "Moderate");
  EXPECT_EQ(Label("high"), "High");
  EXPECT_EQ(Label("low"), "Low");
  for (const char* l : {"info", "", "critical"}) EXPECT_EQ(Label(l), "Info");
}

}  // namespace
}  // namespace risk
