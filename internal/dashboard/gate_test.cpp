#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/build.h"
#include "base/file.h"
#include "core/config/config.h"
#include "dashboard/dashboard.h"
#include "dashboard/testing.h"
#include "desktop/endpoint.h"
#include "testpeer/testpeer.h"

namespace dashboard {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::WireReply;
namespace json = base::json;

const core::Network kHome{.name = "vs-home", .address = "192.0.2.10", .cidr = "192.0.2.0/24", .fingerprint = "v2:home",
                          .gateway = "192.0.2.1", .gatewayMac = "02:00:00:00:00:01", .verified = true};
constexpr char kRight[] = R"({"username":"owner","password":"correct horse battery"})";
constexpr char kWrong[] = R"({"username":"owner","password":"wrong horse battery"})";

class GateTest : public ::testing::Test {
 protected:
  explicit GateTest(bool preview = false) : preview_(preview) {}

  void SetUp() override {
    service_.Status([this] {
      std::lock_guard lock(mu_);
      json::Value v = json::Value::object();
      v["build"] = base::kBuild;
      v["config"] = json::ToValue(cfg_);
      v["accountRevision"] = revision_;
      return v;
    });
    service_.Handle("POST /api/v1/account/login", [this](httpserver::Request& req, httpserver::Response& res) -> asio::awaitable<void> {
      ++logins_;
      if (req.body == kRight) {
        json::Value ok = json::Value::object();
        ok["ok"] = true;
        std::lock_guard lock(mu_);
        ok["accountRevision"] = revision_;
        httpserver::WriteJson(res, 200, ok);
      } else {
        httpserver::WriteError(res, 401, "the name or password did not match");
      }
      co_return;
    });
    service_.Handle("POST /api/v1/account/configure", [](httpserver::Request&, httpserver::Response& res) -> asio::awaitable<void> {
      json::Value ok = json::Value::object();
      ok["ok"] = true;
      httpserver::WriteJson(res, 200, ok);
      co_return;
    });
    service_.Handle("/api/v1/echo", [](httpserver::Request& req, httpserver::Response& res) -> asio::awaitable<void> {
      json::Value v = json::Value::object();
      v["method"] = req.method;
      v["target"] = req.target;
      v["host"] = req.Header("Host");
      v["body"] = req.body;
      v["csrf"] = req.Header("X-CSRF-Token");
      res.SetHeader("X-Content-Type-Options", "from-the-service");
      httpserver::WriteJson(res, 201, v);
      co_return;
    });
    service_.Handle("GET /api/v1/events", [this](httpserver::Request&, httpserver::Response& res) -> asio::awaitable<void> {
      res.SetHeader("Content-Type", "text/event-stream");
      res.SetHeader("Cache-Control", "no-cache");
      res.Write(": connected\n\n");
      co_await res.Flush();
      // The second event goes out only once the first one reached the dashboard's client.
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (int i = 0; i < 500 && !first_seen_; ++i) {
        pause.expires_after(10ms);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      res.Write(first_seen_ ? "data: {\"type\":\"event\"}\n\n" : "data: too late\n\n");
    });
    service_.Start();

    cfg_ = testing::RemoteConfig("vs-home", {"192.0.2.20", "192.0.2.30"});

    // Update checks go to a closed loopback port.
    ::setenv("VELLASTONE_UPDATE_SERVER", "https://127.0.0.1:9", 1);
    server_ = New(dir_.Path(), EmbeddedAssets(), preview_);
    server_->networks = [] { return std::vector<core::Network>{kHome}; };
    driver_ = std::make_unique<testing::GateDriver>(*server_);
  }
  void TearDown() override {
    driver_.reset();
    server_.reset();
    service_.Stop();
  }

  WireReply Send(const Call& c) { return driver_->Send(c); }

  static Call Remote(std::string method, std::string path, std::string source = "192.0.2.20") {
    Call c;
    c.method = std::move(method);
    c.path = std::move(path);
    c.host = "192.0.2.10:47843";
    c.remote = source + ":40000";
    c.tls = true;
    if (c.method != "GET" && c.method != "HEAD") c.headers.emplace_back("Origin", "https://192.0.2.10:47843");
    return c;
  }
  static Call Local(std::string method, std::string path) {
    Call c;
    c.method = std::move(method);
    c.path = std::move(path);
    if (c.method != "GET" && c.method != "HEAD") c.headers.emplace_back("Origin", "http://localhost:8080");
    return c;
  }

  // A local session through the launch exchange: its cookie header and CSRF token.
  std::pair<std::string, std::string> LocalSession() {
    if (!published_) {
      EXPECT_TRUE(server_->PublishEndpoint(8080));
      published_ = true;
    }
    auto endpoint = Endpoint();
    Call c = Local("GET", "/api/session");
    c.headers.emplace_back("X-Vellastone-Launch", endpoint->bootstrap);
    const WireReply r = Send(c);
    EXPECT_EQ(r.status, 200) << r.body;
    return {Cookie(r), r.Json().value("csrf", "")};
  }
  // The endpoint file as written; no dashboard listens at its URL here.
  std::optional<desktop::Endpoint> Endpoint() {
    desktop::Endpoint e;
    auto text = base::ReadFileLimited(dir_.Path() + "/dashboard-endpoint.json", 4096, "x");
    EXPECT_TRUE(text && json::Decode(*text, e));
    return e;
  }
  static std::string Cookie(const WireReply& r) {
    const std::string set = r.Header("Set-Cookie");
    return set.substr(0, set.find(';'));
  }
  // A local request carrying the session.
  static Call WithLocal(Call c, const std::pair<std::string, std::string>& session) {
    c.headers.emplace_back("Cookie", session.first);
    c.headers.emplace_back("X-Vellastone-Session", session.second);
    c.headers.emplace_back("X-CSRF-Token", session.second);
    return c;
  }
  // A remote session through a sign-in.
  std::pair<std::string, std::string> RemoteSession(const std::string& source = "192.0.2.20") {
    Call c = Remote("POST", "/api/login", source);
    c.body = kRight;
    const WireReply r = Send(c);
    EXPECT_EQ(r.status, 200) << r.body;
    return {Cookie(r), r.Json().value("csrf", "")};
  }
  static Call WithRemote(Call c, const std::pair<std::string, std::string>& session) {
    c.headers.emplace_back("Cookie", session.first);
    c.headers.emplace_back("X-CSRF-Token", session.second);
    return c;
  }

  bool preview_;
  testing::TempDir dir_;
  testing::FakeService service_{dir_.Path()};
  std::mutex mu_;
  core::Config cfg_;
  std::string revision_ = "rev-1";
  std::atomic<int> logins_{0};
  std::atomic<bool> first_seen_{false};
  std::unique_ptr<Server> server_;
  std::unique_ptr<testing::GateDriver> driver_;
  bool published_ = false;
};

TEST_F(GateTest, EveryReplyCarriesTheSecurityHeaders) {
  const WireReply r = Send(Local("GET", "/api/health"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"app\":\"Vellastone\",\"local\":true,\"build\":47}\n");
  EXPECT_EQ(r.Header("X-Vellastone-Instance"), server_->InstanceID);
  EXPECT_EQ(server_->InstanceID.size(), 64u);
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.Header("Content-Security-Policy"),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; "
            "font-src 'self'; frame-ancestors 'none'; object-src 'none'; base-uri 'none'; form-action 'self'");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  const WireReply refused = Send(Remote("GET", "/api/health", "192.0.2.99"));
  EXPECT_EQ(refused.Header("X-Vellastone-Instance"), server_->InstanceID);
  EXPECT_EQ(refused.Header("X-Frame-Options"), "DENY");
}

TEST_F(GateTest, LocalityAndRemoteAdmission) {
  struct Case {
    const char* name;
    Call call;
    int status;
    std::string error;  // "" for a reply without an error member
  };
  auto remote = [](auto edit) {
    Call c = Remote("GET", "/api/session");
    edit(c);
    return c;
  };
  const Case cases[] = {
      {"local by name", Local("GET", "/api/session"), 403, "Open the Vellastone app to connect"},
      {"local by loopback address", remote([](Call& c) {
         c.tls = false;
         c.remote = "[::1]:5000";
         c.host = "[::1]:8080";
       }),
       403, "Open the Vellastone app to connect"},
      {"loopback client naming another host",
       remote([](Call& c) {
         c.tls = false;
         c.remote = "127.0.0.1:5000";
         c.host = "dashboard.example:8080";
       }),
       403, "Remote management is not allowed from this address"},
      {"loopback client naming a LAN address",
       remote([](Call& c) {
         c.tls = false;
         c.remote = "127.0.0.1:5000";
         c.host = "192.0.2.10:8080";
       }),
       403, "Remote management is not allowed from this address"},
      {"remote", Remote("GET", "/api/session"), 200, ""},
      {"remote through an IPv4-mapped client", remote([](Call& c) { c.remote = "[::ffff:192.0.2.20]:4000"; }), 200, ""},
      {"remote by host name", remote([](Call& c) { c.host = "vellastone.local:47843"; }), 403,
       "Remote management is not allowed from this address"},
      {"remote without TLS", remote([](Call& c) { c.tls = false; }), 403,
       "Remote management is not allowed from this address"},
      {"remote from another source", Remote("GET", "/api/session", "192.0.2.99"), 403,
       "Remote management is not allowed from this address"},
      {"remote health", Remote("GET", "/api/health"), 404, ""},
      {"local health by POST", Local("POST", "/api/health"), 404, ""},
  };
  for (const auto& c : cases) {
    const WireReply r = Send(c.call);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.Error(), c.error) << c.name;
    }
    if (c.status == 404) {
      EXPECT_EQ(r.body, "") << c.name;
    }
  }
  const json::Value described = Send(Remote("GET", "/api/session")).Json();
  EXPECT_EQ(json::Write(described),
            R"({"app":"Vellastone","version":"0.1.45","build":47,"authenticated":false,"needsSetup":false,"local":false,"csrf":"","preview":false})");

  // No remote request gets in while the service does not answer, nor off the approved network.
  service_.Stop();
  EXPECT_EQ(Send(Remote("GET", "/api/session")).status, 403);
  service_.Start();
  {
    std::lock_guard lock(mu_);
    cfg_.networkFingerprint = "v2:elsewhere";
  }
  EXPECT_EQ(Send(Remote("GET", "/api/session")).status, 403);
}

class PreviewGateTest : public GateTest {
 protected:
  PreviewGateTest() : GateTest(true) {}
};

TEST_F(PreviewGateTest, RefusesRemoteClientsAndAdministratorSetup) {
  EXPECT_EQ(Send(Remote("GET", "/api/session")).Error(), "Remote management is not allowed from this address");
  const auto session = LocalSession();
  EXPECT_EQ(Send(WithLocal(Local("POST", "/api/port-setup/enable"), session)).Error(),
            "Administrator setup is unavailable in preview mode");
  EXPECT_EQ(Send(WithLocal(Local("POST", "/api/port-setup/settings"), session)).Error(),
            "Administrator setup is unavailable in preview mode");
  EXPECT_TRUE(Send(WithLocal(Local("GET", "/api/session"), session)).Json()["preview"]);
}

TEST_F(GateTest, OriginChecks) {
  const auto session = LocalSession();
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
  } cases[] = {
      {"GET without Origin", "GET", {}, false},
      {"GET with the right Origin", "GET", {{"Origin", "http://localhost:8080"}}, false},
      {"GET with another Origin", "GET", {{"Origin", "http://evil.example"}}, true},
      {"GET marked cross-site", "GET", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"POST without Origin", "POST", {}, true},
      {"POST with the https Origin", "POST", {{"Origin", "https://localhost:8080"}}, true},
      {"POST with the right Origin", "POST", {{"Origin", "http://localhost:8080"}}, false},
  };
  for (const auto& c : cases) {
    Call call;
    call.method = c.method;
    call.path = "/api/v1/echo";
    call.headers = c.headers;
    const WireReply r = Send(WithLocal(call, session));
    if (c.refused) {
      EXPECT_EQ(r.status, 403) << c.name;
      EXPECT_EQ(r.Error(), "Request origin did not match") << c.name;
    } else {
      EXPECT_EQ(r.status, 201) << c.name << ": " << r.body;
    }
  }
  // A remote client's origin is https.
  const auto remote = RemoteSession();
  Call post = WithRemote(Remote("POST", "/api/v1/echo"), remote);
  EXPECT_EQ(Send(post).status, 201);
  post.headers[0].second = "http://192.0.2.10:47843";
  EXPECT_EQ(Send(post).Error(), "Request origin did not match");
}

// The launch page is a file: its script's step to the app is a cross-site top-level navigation,
// which the app's pages take; nothing under /api/, no subresource and no other method does.
TEST_F(GateTest, TheLaunchPageNavigatesToTheApp) {
  const std::vector<std::pair<std::string, std::string>> from_file = {
      {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}};
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::optional<std::pair<std::string, std::string>> change;
    int status;
  } cases[] = {
      {"the app's page", "GET", "/", std::nullopt, 200},
      {"a HEAD of it", "HEAD", "/", std::nullopt, 200},
      {"another page of the app", "GET", "/no/such/page", std::nullopt, 200},
      {"the session route", "GET", "/api/session", std::nullopt, 403},
      {"a relayed route", "GET", "/api/v1/echo", std::nullopt, 403},
      {"a script of the page", "GET", "/", std::pair<std::string, std::string>{"Sec-Fetch-Dest", "script"}, 403},
      {"a fetch of the page", "GET", "/", std::pair<std::string, std::string>{"Sec-Fetch-Mode", "cors"}, 403},
      {"a frame", "GET", "/", std::pair<std::string, std::string>{"Sec-Fetch-Dest", "iframe"}, 403},
      {"a form's POST", "POST", "/", std::nullopt, 403},
  };
  const auto session = LocalSession();
  for (const auto& c : cases) {
    Call call = WithLocal(Local(c.method, c.path), session);
    for (auto h : from_file) {
      if (c.change && c.change->first == h.first) h.second = c.change->second;
      call.headers.push_back(h);
    }
    const WireReply r = Send(call);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.Error(), "Request origin did not match") << c.name;
    }
  }
  // A remote client's bookmark from another site opens the sign-in page too.
  Call remote = Remote("GET", "/");
  remote.headers = from_file;
  EXPECT_EQ(Send(remote).status, 200);
}

TEST_F(GateTest, LaunchTokenOpensOneLocalSession) {
  ASSERT_TRUE(server_->PublishEndpoint(8080));
  const auto endpoint = Endpoint();
  EXPECT_EQ(endpoint->url, "http://localhost:8080/");
  EXPECT_EQ(endpoint->instance, server_->InstanceID);

  Call exchange = Local("GET", "/api/session");
  // The refusal says where the launch page lies, without the token that page holds.
  const WireReply refused = Send(exchange);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Error(), "Open the Vellastone app to connect");
  EXPECT_EQ(refused.Json()["launchPage"], "file://" + dir_.Path() + "/dashboard-launch.html");
  EXPECT_EQ(refused.body.find(endpoint->bootstrap), std::string::npos);
  exchange.headers.emplace_back("X-Vellastone-Launch", std::string(64, 'a'));
  EXPECT_EQ(Send(exchange).Error(), "Open the Vellastone app to connect");
  exchange.headers.back().second = endpoint->bootstrap;
  const WireReply opened = Send(exchange);
  ASSERT_EQ(opened.status, 200) << opened.body;
  const json::Value described = opened.Json();
  EXPECT_TRUE(described["authenticated"]);
  EXPECT_TRUE(described["local"]);
  const std::string csrf = described["csrf"];
  EXPECT_EQ(csrf.size(), 64u);
  const std::string cookie = opened.Header("Set-Cookie");
  EXPECT_TRUE(cookie.starts_with("oq_local_session=")) << cookie;
  EXPECT_NE(cookie.find("; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << cookie;

  // The token works once, and the endpoint file holds the one accepted next.
  EXPECT_EQ(Send(exchange).status, 403);
  const auto next = Endpoint();
  EXPECT_NE(next->bootstrap, endpoint->bootstrap);
  exchange.headers.back().second = next->bootstrap;
  EXPECT_EQ(Send(exchange).status, 200);

  // The session needs its cookie and the session header together.
  const std::pair<std::string, std::string> session{cookie.substr(0, cookie.find(';')), csrf};
  Call status = Local("GET", "/api/v1/echo");
  status.headers.emplace_back("Cookie", session.first);
  EXPECT_EQ(Send(status).Error(), "Sign in to continue");
  Call again = Local("GET", "/api/session");
  again.headers.emplace_back("Cookie", session.first);
  EXPECT_EQ(Send(again).Error(), "Open the Vellastone app to connect");
  EXPECT_EQ(Send(WithLocal(Local("GET", "/api/v1/echo"), session)).status, 201);
  const WireReply described_again = Send(WithLocal(Local("GET", "/api/session"), session));
  EXPECT_EQ(described_again.Json()["csrf"], csrf);
  // A local cookie means nothing to a remote client.
  EXPECT_EQ(Send(WithRemote(Remote("GET", "/api/v1/echo"), session)).status, 401);
}

TEST_F(GateTest, AnotherWindowOfTheBrowserLeavesTheFirstSignedIn) {
  // The windows share the browser's cookie jar; each keeps the token its own exchange answered.
  const auto first = LocalSession();
  Call exchange = Local("GET", "/api/session");
  exchange.headers.emplace_back("Cookie", first.first);
  exchange.headers.emplace_back("X-Vellastone-Launch", Endpoint()->bootstrap);
  const WireReply opened = Send(exchange);
  ASSERT_EQ(opened.status, 200) << opened.body;
  // The jar keeps the cookie set last; each window sends it with the token of its own tab.
  const std::string jar = Cookie(opened);
  EXPECT_NE(opened.Header("Set-Cookie").find("Max-Age=43200"), std::string::npos);
  for (const std::string& tab : {first.second, opened.Json().value("csrf", "")}) {
    EXPECT_EQ(Send(WithLocal(Local("GET", "/api/v1/echo"), {jar, tab})).status, 201);
    EXPECT_EQ(Send(WithLocal(Local("POST", "/api/v1/echo"), {jar, tab})).status, 201);
  }
  // The launch token still works once, cookie or not.
  EXPECT_EQ(Send(exchange).status, 403);

  // A cookie that names no session, or one that was signed out, gets a session of its own.
  const auto third = LocalSession();
  EXPECT_EQ(Send(WithLocal(Local("POST", "/api/logout"), third)).status, 200);
  for (const std::string& stale : {third.first, std::string("oq_local_session=") + std::string(64, '0')}) {
    Call fresh = Local("GET", "/api/session");
    fresh.headers.emplace_back("Cookie", stale);
    fresh.headers.emplace_back("X-Vellastone-Launch", Endpoint()->bootstrap);
    const WireReply made = Send(fresh);
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_NE(Cookie(made), stale);
    EXPECT_NE(made.Json().value("csrf", ""), first.second);
  }
  // A remote session's cookie is no local session to join.
  const auto remote = RemoteSession();
  Call joined = Local("GET", "/api/session");
  joined.headers.emplace_back("Cookie", "oq_local_session=" + remote.first.substr(remote.first.find('=') + 1));
  joined.headers.emplace_back("X-Vellastone-Launch", Endpoint()->bootstrap);
  const WireReply own = Send(joined);
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_NE(own.Json().value("csrf", ""), remote.second);
}

TEST_F(GateTest, TheSessionTableKeepsTheNewest256) {
  const auto first = LocalSession();
  const auto second = LocalSession();
  for (int i = 0; i < 255; ++i) LocalSession();
  EXPECT_EQ(Send(WithLocal(Local("GET", "/api/v1/echo"), first)).status, 401);
  EXPECT_EQ(Send(WithLocal(Local("GET", "/api/v1/echo"), second)).status, 201);
}

TEST_F(GateTest, StateChangesNeedTheCSRFToken) {
  const auto session = LocalSession();
  Call post = WithLocal(Local("POST", "/api/v1/echo"), session);
  post.headers.pop_back();  // X-CSRF-Token
  EXPECT_EQ(Send(post).Error(), "Session verification failed; reload the dashboard");
  post.headers.emplace_back("X-CSRF-Token", std::string(64, '0'));
  EXPECT_EQ(Send(post).Error(), "Session verification failed; reload the dashboard");
  post.headers.back().second = session.second;
  EXPECT_EQ(Send(post).status, 201);
}

TEST_F(GateTest, SignInIsThrottledPerAddress) {
  for (int i = 0; i < 8; ++i) {
    Call c = Remote("POST", "/api/login");
    c.body = kWrong;
    const WireReply r = Send(c);
    EXPECT_EQ(r.status, 401) << i;
    EXPECT_EQ(r.Error(), "the name or password did not match");
  }
  EXPECT_EQ(logins_, 8);
  Call right = Remote("POST", "/api/login");
  right.body = kRight;
  const WireReply ninth = Send(right);
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(ninth.Error(), "Too many attempts. Try again in ten minutes.");
  EXPECT_EQ(logins_, 8);
  // Another address has its own window.
  const auto other = RemoteSession("192.0.2.30");
  EXPECT_EQ(other.second.size(), 64u);

  // Malformed attempts count too, and a local client has nothing to sign in to.
  Call big = Remote("POST", "/api/login", "192.0.2.30");
  big.body = std::string(4097, ' ');
  EXPECT_EQ(Send(big).Error(), "Invalid sign-in request");
  Call local = Local("POST", "/api/login");
  local.body = kRight;
  EXPECT_EQ(Send(local).Error(), "Local access does not require a password");
  EXPECT_EQ(Send(Remote("GET", "/api/login")).status, 405);
}

TEST_F(GateTest, TheFailureTableHolds4096Addresses) {
  {
    std::lock_guard lock(mu_);
    cfg_.remoteManagement.allowedSources = {"10.0.0.0/16"};
  }
  auto attempt = [&](int n) {
    Call c = Remote("POST", "/api/login", fmt::format("10.0.{}.{}", n / 256, n % 256));
    c.body = kWrong;
    return Send(c);
  };
  for (int n = 0; n < 4096; ++n) {
    const WireReply r = attempt(n);
    ASSERT_EQ(r.status, 401) << n << " " << r.body;
  }
  EXPECT_EQ(logins_, 4096);
  const WireReply full = attempt(4096);
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.Error(), "Try again later");
  EXPECT_EQ(logins_, 4096);
  // An address the table holds already still gets its attempts.
  EXPECT_EQ(attempt(17).status, 401);
  EXPECT_EQ(logins_, 4097);
}

TEST_F(GateTest, RemoteSessionsEndWithTheAccount) {
  Call login = Remote("POST", "/api/login");
  login.body = kRight;
  const WireReply signed_in = Send(login);
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  EXPECT_EQ(signed_in.Json().size(), 1u);
  const std::string cookie = signed_in.Header("Set-Cookie");
  EXPECT_TRUE(cookie.starts_with("oq_session=")) << cookie;
  EXPECT_TRUE(cookie.ends_with("; HttpOnly; SameSite=Strict; Secure")) << cookie;
  const std::pair<std::string, std::string> session{cookie.substr(0, cookie.find(';')), signed_in.Json()["csrf"]};
  EXPECT_EQ(Send(WithRemote(Remote("GET", "/api/v1/echo"), session)).status, 201);
  EXPECT_TRUE(Send(WithRemote(Remote("GET", "/api/session"), session)).Json()["authenticated"]);

  // A new account revision on the service ends the session at once.
  {
    std::lock_guard lock(mu_);
    revision_ = "rev-2";
  }
  EXPECT_EQ(Send(WithRemote(Remote("GET", "/api/v1/echo"), session)).Error(), "Sign in to continue");

  // A successful change of the remote account from this computer ends every remote session.
  const auto a = RemoteSession("192.0.2.20"), b = RemoteSession("192.0.2.30");
  EXPECT_EQ(Send(WithRemote(Remote("GET", "/api/v1/echo"), a)).status, 201);
  const auto local = LocalSession();
  Call change = WithLocal(Local("POST", "/api/remote-account"), local);
  change.body = kRight;
  EXPECT_EQ(Send(WithRemote(Remote("POST", "/api/remote-account"), a)).status, 403);
  const WireReply changed = Send(change);
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body, "{\"ok\":true}\n");
  EXPECT_EQ(Send(WithRemote(Remote("GET", "/api/v1/echo", "192.0.2.20"), a)).status, 401);
  EXPECT_EQ(Send(WithRemote(Remote("GET", "/api/v1/echo", "192.0.2.30"), b)).status, 401);
  EXPECT_EQ(Send(WithLocal(Local("GET", "/api/v1/echo"), local)).status, 201);

  // Sign-out deletes the session and expires its cookie.
  const auto c = RemoteSession();
  const WireReply out = Send(WithRemote(Remote("POST", "/api/logout"), c));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.Header("Set-Cookie"), "oq_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict; Secure");
  EXPECT_EQ(Send(WithRemote(Remote("GET", "/api/v1/echo"), c)).status, 401);
}

TEST_F(GateTest, RoutesAndRefusals) {
  const auto local = LocalSession();
  const auto remote = RemoteSession();
  struct Case {
    std::string method, path;
    bool from_remote;
    int status;
    std::string error;  // "-" for a reply without a body
  } cases[] = {
      {"GET", "/api/v1/account/login", false, 404, "-"},
      {"POST", "/api/v1/runtime/stop", false, 404, "-"},
      {"GET", "/api/v1/runtime/", true, 404, "-"},
      {"POST", "/api/v1/./account/login", false, 404, "-"},
      {"POST", "/api/v1//runtime/stop", false, 404, "-"},
      {"POST", "/api/v1/x/../runtime/stop", false, 404, "-"},
      {"POST", "/api/v1/notifications/desktop/authorize", true, 403,
       "Open Vellastone on this computer to allow desktop notifications"},
      {"GET", "/api/runtime", true, 403, "Open Vellastone on this computer to manage background services"},
      {"POST", "/api/runtime/start", true, 403, "Open Vellastone on this computer to manage background services"},
      {"GET", "/api/startup", true, 403, "Open Vellastone on this computer to manage automatic startup"},
      {"GET", "/api/port-setup", true, 403, "Open Vellastone on this computer for port setup"},
      {"POST", "/api/port-setup/enable", true, 403, "Open Vellastone on this computer for administrator setup"},
      {"POST", "/api/port-setup/settings", false, 409, "Open the installed macOS app to manage Background Items"},
      {"GET", "/api/application-update", true, 403, "Open Vellastone on this computer to update the application"},
      {"GET", "/api/certificate", true, 403, "-"},
      {"POST", "/api/close", true, 403, "-"},
      {"POST", "/api/remote-account", true, 403, "-"},
      {"GET", "/api/close", false, 405, "-"},
      {"GET", "/api/logout", false, 405, "-"},
      {"POST", "/api/dashboard", false, 405, "-"},
      {"POST", "/api/runtime", false, 405, "-"},
      {"GET", "/api/runtime/stop", false, 405, "-"},
      {"POST", "/api/session", false, 405, "-"},
      {"GET", "/api/certificate", false, 503, "Remote access certificate is unavailable"},
  };
  for (const auto& c : cases) {
    const WireReply r =
        Send(c.from_remote ? WithRemote(Remote(c.method, c.path), remote) : WithLocal(Local(c.method, c.path), local));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    if (c.error == "-") {
      EXPECT_EQ(r.body, "") << c.method << " " << c.path;
    } else {
      EXPECT_EQ(r.Error(), c.error) << c.method << " " << c.path;
    }
  }
  // The access record is there for remote clients too.
  server_->SetAccess(AccessInfo{"remote", "http://localhost:8080", "https://192.0.2.10:47843", ""});
  EXPECT_EQ(Send(WithRemote(Remote("GET", "/api/dashboard"), remote)).body,
            "{\"mode\":\"remote\",\"localUrl\":\"http://localhost:8080\",\"remoteUrl\":\"https://192.0.2.10:47843\"}\n");
  // Closing answers first, then ends the run loop.
  EXPECT_FALSE(server_->Shutdown.PopFor(0ms));
  EXPECT_EQ(Send(WithLocal(Local("POST", "/api/close"), local)).body, "{\"ok\":true}\n");
  EXPECT_EQ(server_->Shutdown.PopFor(0ms), Ending::kWindow);
}

TEST_F(GateTest, RuntimeRoutesRunTheController) {
  const auto session = LocalSession();
  const WireReply state = Send(WithLocal(Local("GET", "/api/runtime"), session));
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.body, R"({"running":true,"stoppedByUser":false,"busy":false,"state":"ready"})" "\n");
  // Starting a running, compatible service succeeds at once.
  EXPECT_EQ(Send(WithLocal(Local("POST", "/api/runtime/start"), session)).status, 200);
  // This stand-in has no stop route, as services of older builds.
  const WireReply stop = Send(WithLocal(Local("POST", "/api/runtime/stop"), session));
  EXPECT_EQ(stop.status, 409);
  EXPECT_EQ(stop.Error(), "This service needs an application update before it can be stopped here");
}

TEST_F(GateTest, ApplicationUpdateRoutes) {
  const auto session = LocalSession();
  const WireReply state = Send(WithLocal(Local("GET", "/api/application-update"), session));
  ASSERT_EQ(state.status, 200) << state.body;
  EXPECT_EQ(state.Json()["build"], base::kBuild);
  EXPECT_EQ(state.Json()["platform"], "linux-amd64");
  struct Case {
    std::string method, path;
    int status;
  } routes[] = {
      {"POST", "/api/application-update", 404},
      {"POST", "/api/application-update/elsewhere", 404},
      {"GET", "/api/application-update/check", 405},
      {"DELETE", "/api/application-update", 405},
      {"POST", "/api/application-update/cancel", 202},
  };
  for (const auto& c : routes) {
    const WireReply r = Send(WithLocal(Local(c.method, c.path), session));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (c.status != 202) {
      EXPECT_EQ(r.body, "") << c.method << " " << c.path;
    }
  }
  const std::vector<std::string> bodies = {R"({"build":0})",     R"({"build":-3})",  R"({"build":48,"x":1})",
                                           R"({"build":48}{})",   R"({"build":"48"})", R"({"build":48.5})",
                                           "[48]",                "",                R"({"build":48)" + std::string(1100, ' ') + "}"};
  for (const std::string& body : bodies) {
    Call install = WithLocal(Local("POST", "/api/application-update/install"), session);
    install.body = body;
    EXPECT_EQ(Send(install).Error(), "Choose a verified application release") << body.substr(0, 40);
  }
  // A check starts in the background and is answered at once.
  const WireReply check = Send(WithLocal(Local("POST", "/api/application-update/check"), session));
  EXPECT_EQ(check.status, 202) << check.body;
  const std::string diag = base::ReadFileLimited(dir_.Path() + "/diagnostics/dashboard.jsonl", 1 << 20, "x").value_or("");
  EXPECT_NE(diag.find("\"update.check\""), std::string::npos) << diag;
}

TEST_F(GateTest, InstallHandoffNeedsRelaunchSettingsAndAStagedRelease) {
  EXPECT_EQ(server_->InstallHandoff(dir_.Path() + "/release.json").error().Message(),
            "application relaunch settings are unavailable");
  server_->UpdateURL = "http://localhost:8080/";
  server_->UpdateArgs = {"--data", dir_.Path(), "--port", "8080"};
  EXPECT_FALSE(server_->InstallHandoff(dir_.Path() + "/release.json"));
  EXPECT_FALSE(base::Exists(dir_.Path() + "/app-updates/transaction.json"));
  EXPECT_FALSE(server_->Shutdown.PopFor(0ms));
}

TEST_F(GateTest, WebFilesOutsideTheAPI) {
  const WireReply index = Send(Local("GET", "/no/such/page"));
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("<title>Vellastone"), std::string::npos);
  EXPECT_EQ(Send(Remote("GET", "/")).status, 200);
  EXPECT_EQ(Send(Local("POST", "/no/such/page")).status, 405);
  EXPECT_EQ(Send(Remote("GET", "/", "192.0.2.99")).status, 403);
}

TEST_F(GateTest, ProxyRelaysRequestsAndStreams) {
  const auto session = LocalSession();
  Call post = WithLocal(Local("POST", "/api/v1/echo?limit=5&q=a%20b"), session);
  post.body = R"({"label":"x"})";
  const WireReply echoed = Send(post);
  EXPECT_EQ(echoed.status, 201);
  const json::Value v = echoed.Json();
  EXPECT_EQ(v["method"], "POST");
  EXPECT_EQ(v["target"], "/api/v1/echo?limit=5&q=a%20b");
  EXPECT_EQ(v["host"], "service");
  EXPECT_EQ(v["body"], R"({"label":"x"})");
  EXPECT_EQ(v["csrf"], session.second);
  EXPECT_EQ(echoed.Header("X-Content-Type-Options"), "nosniff");
  // A body goes along unchanged with any method.
  Call get = WithLocal(Local("GET", "/api/v1/echo"), session);
  get.body = "x";
  EXPECT_EQ(Send(get).Json()["body"], "x");

  // The event stream reaches the client while the service still holds it open.
  std::string seen;
  const WireReply events = driver_->Send(WithLocal(Local("GET", "/api/v1/events"), session), [&](const std::string& piece) {
    seen += piece;
    if (seen.find(": connected") != std::string::npos) first_seen_ = true;
  });
  EXPECT_EQ(events.status, 200);
  EXPECT_EQ(events.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(events.body, ": connected\n\ndata: {\"type\":\"event\"}\n\n");

  service_.Stop();
  const WireReply down = Send(WithLocal(Local("GET", "/api/v1/status"), session));
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.Error(), "The monitoring service is not responding. Check the connection or use Repair connection.");
  auto log = base::ReadFileLimited(dir_.Path() + "/diagnostics/dashboard.jsonl", 1 << 20, "x");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("\"service.unavailable\""), std::string::npos) << *log;
}

TEST_F(GateTest, CertificateRoutes) {
  auto pair = core::CertificateWithName(dir_.Path(), "dashboard", "", {"localhost"}, {"127.0.0.1", "::1", "192.0.2.10"});
  ASSERT_TRUE(pair) << pair.error().Message();
  ASSERT_TRUE(server_->SetCertificate(*pair));
  const auto session = LocalSession();
  const WireReply record = Send(WithLocal(Local("GET", "/api/certificate"), session));
  ASSERT_EQ(record.status, 200) << record.body;
  const json::Value info = record.Json();
  auto openssl = base::RunCommand({"openssl", "x509", "-in", dir_.Path() + "/dashboard.crt", "-noout", "-fingerprint",
                                   "-sha256"},
                                  10s, 4096);
  ASSERT_TRUE(openssl && openssl->status.Success());
  std::string fingerprint = openssl->out.substr(openssl->out.find('=') + 1);
  std::erase(fingerprint, ':');
  std::erase(fingerprint, '\n');
  EXPECT_EQ(info["fingerprint"], fingerprint);
  EXPECT_EQ(json::Write(info["names"]), R"(["localhost","127.0.0.1","::1","192.0.2.10"])");
  EXPECT_EQ(info["platform"], "linux");
  EXPECT_EQ(info["canOpen"], false);
  EXPECT_EQ(info["expires"], json::ToValue(pair->notAfter, json::kTrimmedTime));
  // The endpoint file carries the same fingerprint.
  EXPECT_EQ(Endpoint()->certificateSha256, fingerprint);

  Call open = WithLocal(Local("POST", "/api/certificate/open"), session);
  open.body = R"({"fingerprint":"00"})";
  EXPECT_EQ(Send(open).Error(), "Certificate changed. Reload before continuing.");
  open.body = "not json";
  EXPECT_EQ(Send(open).status, 409);
  open.body = R"({"fingerprint":")" + fingerprint + R"("})";
  const WireReply hint = Send(open);
  EXPECT_EQ(hint.status, 400);
  EXPECT_EQ(hint.Error(), "Download the certificate and follow the browser trust instructions");

  const WireReply download = Send(WithLocal(Local("GET", "/api/certificate/download"), session));
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.Header("Content-Type"), "application/x-x509-ca-cert");
  EXPECT_EQ(download.Header("Content-Disposition"), "attachment; filename=\"Vellastone-remote-access.crt\"");
  EXPECT_EQ(download.Header("Cache-Control"), "no-store");
  EXPECT_EQ(download.body, pair->certificate);
}

TEST_F(GateTest, SignInAutostartAndPortSetupRoutes) {
  const auto session = LocalSession();
  ::setenv("XDG_CONFIG_HOME", (dir_.Path() + "/config").c_str(), 1);
  auto put = [&](const std::string& body) {
    Call c = WithLocal(Local("PUT", "/api/startup"), session);
    c.body = body;
    return Send(c);
  };
  for (const std::string& body : std::vector<std::string>{"", "{}", R"({"enabled":"yes"})", R"({"enabled":true,"x":1})", R"({"enabled":true} 1)",
                                 "{\"enabled\":false," + std::string(1100, ' ') + "}"}) {
    const WireReply r = put(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.Error(), "Choose whether to start at sign-in") << body;
  }
  WireReply off = put(R"({"enabled":false})");
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.Json()["enabled"], false);
  auto entry = base::ReadFileLimited(dir_.Path() + "/config/autostart/vellastone-pot.desktop", 4096, "x");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->ends_with("Hidden=true\n"));
  // The service program beside this test binary does not exist.
  const WireReply on = put(R"({"enabled":true})");
  EXPECT_EQ(on.status, 409);
  EXPECT_EQ(on.Error(), "Install Vellastone in a permanent location before enabling startup");
  EXPECT_EQ(Send(WithLocal(Local("DELETE", "/api/startup"), session)).status, 405);
  ::unsetenv("XDG_CONFIG_HOME");

  const WireReply ports = Send(WithLocal(Local("GET", "/api/port-setup"), session));
  EXPECT_EQ(ports.status, 409);
  // As root the account is refused first; otherwise the service program beside this binary is missing.
  EXPECT_EQ(ports.Error(), ::geteuid() == 0 ? "Port setup needs a regular user and at most 64 bindings"
                                            : "Open the packaged Vellastone app to authorize standard ports");
  for (const std::string path : {"/api/port-setup/enable", "/api/port-setup/remove"}) {
    const WireReply r = Send(WithLocal(Local("POST", path), session));
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(r.Error(), "Automatic administrator setup is available on macOS") << path;
  }
}

class SupportGateTest : public GateTest {
 protected:
  void SetUp() override {
    GateTest::SetUp();
    auto cloud = testpeer::StartCloud(cloud_dir_.Path());
    ASSERT_TRUE(cloud) << cloud.error().Message();
    cloud_ = std::move(*cloud);
    ::setenv("VELLASTONE_CA_FILE", cloud_.ca.caFile.c_str(), 1);
    SetCloud("");
  }
  void TearDown() override {
    ::unsetenv("VELLASTONE_CLOUD_API");
    GateTest::TearDown();
  }
  void SetCloud(const std::string& prefix) {
    ::setenv("VELLASTONE_CLOUD_API", (cloud_.BaseURL() + prefix).c_str(), 1);
  }
  static std::string Id(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }
  WireReply Report(const std::pair<std::string, std::string>& session, int n, const std::string& extra = "") {
    Call c = WithLocal(Local("POST", "/api/support/report"), session);
    c.body = R"({"id":")" + Id(n) + R"(","createdAt":")" + base::Now().Format() +
             R"(","message":"  It froze  ","includeLogs":)" + (extra.empty() ? "false" : "true") +
             R"(,"logSnapshotId":")" + extra + R"("})";
    return Send(c);
  }
  WireReply Logs(const std::pair<std::string, std::string>& session) {
    return Send(WithLocal(Local("GET", "/api/support/logs"), session));
  }
  std::vector<json::Value> Sent() { return cloud_.Requests(); }

  testpeer::TempDir cloud_dir_;
  testpeer::CloudStandIn cloud_;
};

TEST_F(SupportGateTest, ReportsWithAndWithoutLogs) {
  const auto session = LocalSession();
  const WireReply about = Send(WithLocal(Local("GET", "/api/support"), session));
  EXPECT_EQ(about.status, 200);
  EXPECT_EQ(about.Json()["endpoint"], cloud_.BaseURL() + "/v1/bug-reports");
  EXPECT_EQ(about.Json()["maxMessage"], 5000);
  EXPECT_EQ(Send(WithLocal(Local("POST", "/api/support"), session)).status, 405);
  EXPECT_EQ(Send(WithLocal(Local("GET", "/api/support/other"), session)).status, 404);

  const WireReply sent = Report(session, 1);
  EXPECT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.Json(), json::Parse(R"({"id":")" + Id(1) + R"(","status":"received"})").value());
  ASSERT_EQ(Sent().size(), 1u);
  auto body = json::Parse(Sent()[0]["body"].get<std::string>());
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["message"], "It froze");
  EXPECT_EQ((*body)["appBuild"], base::kBuild);
  EXPECT_FALSE(body->contains("logs"));

  const WireReply logs = Logs(session);
  ASSERT_EQ(logs.status, 200) << logs.body;
  const std::string id = logs.Json()["id"];
  EXPECT_EQ(id.size(), 64u);
  EXPECT_TRUE(logs.Json().contains("expiresAt"));
  EXPECT_EQ(Report(session, 2, id).status, 200);
  EXPECT_EQ(Report(session, 3, id).status, 200);  // a preview stays until it expires
  body = json::Parse(Sent().back()["body"].get<std::string>());
  EXPECT_EQ((*body)["logs"]["bytes"], logs.Json()["bytes"]);

  // Another session cannot attach it.
  const auto other = LocalSession();
  const WireReply foreign = Report(other, 4, id);
  EXPECT_EQ(foreign.status, 409);
  EXPECT_EQ(foreign.Error(), "The log preview expired. Refresh the logs, then send again");

  Call bad = WithLocal(Local("POST", "/api/support/report"), session);
  for (const std::string text : {R"({"id":"x"} {})", R"({"id":"x","extra":1})", "not json"}) {
    bad.body = text;
    EXPECT_EQ(Send(bad).Error(), "Invalid bug report") << text;
  }
  bad.body = R"({"id":")" + Id(5) + R"(","createdAt":")" + base::Now().Format() + R"(","message":"   "})";
  EXPECT_EQ(Send(bad).Error(), "Enter a message of 1–5,000 characters");
}

TEST_F(SupportGateTest, TheNinthPreviewDropsTheOldest) {
  const auto session = LocalSession();
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) ids.push_back(Logs(session).Json()["id"]);
  EXPECT_EQ(Report(session, 1, ids[0]).status, 409);
  EXPECT_EQ(Report(session, 2, ids[1]).status, 200);
}

TEST_F(SupportGateTest, FiveAttemptsAMinuteFailedOnesIncluded) {
  const auto session = LocalSession();
  SetCloud("/answer/500/none");
  for (int i = 0; i < 5; ++i) {
    const WireReply r = Report(session, i);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.Error(), "Support API did not accept the report (HTTP 500). Your message is still here; try again");
  }
  SetCloud("");
  const WireReply sixth = Report(session, 6);
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(sixth.Error(), "Please wait a minute before sending another report");
  EXPECT_EQ(Sent().size(), 5u);
}

}  // namespace
}  // namespace dashboard
