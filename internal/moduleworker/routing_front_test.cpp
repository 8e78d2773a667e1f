#include "moduleworker/routing_front.h"

#include <gtest/gtest.h>

#include <deque>

#include "engineipc/frame.h"

namespace moduleworker {
namespace {

using engineipc::Route;

Route Rule(std::string id, std::string mode, std::vector<std::string> rules, bool fallback = false) {
  Route r;
  r.id = std::move(id);
  r.match.schemaVersion = 1;
  r.match.group = "shared";
  r.match.mode = mode;
  (mode == "http" ? r.match.paths : r.match.prefixes) = std::move(rules);
  r.match.fallback = fallback;
  return r;
}

Route HTTP(std::string id, std::vector<std::string> paths) { return Rule(std::move(id), "http", std::move(paths)); }
Route Prefix(std::string id, std::vector<std::string> hex) { return Rule(std::move(id), "prefix", std::move(hex)); }
Route Fallback(std::string id, std::string mode) { return Rule(std::move(id), std::move(mode), {}, true); }

std::string Verdict(const std::vector<Route>& routes, std::string_view bytes, bool ended) {
  auto m = MatchRoute(routes, bytes, ended);
  if (!m) return m.error().Message();
  return m->decided ? std::to_string(m->index) : "undecided";
}

TEST(MatchRoute, HTTPPaths) {
  const std::vector<Route> api = {HTTP("exact", {"/api"}), HTTP("tree", {"/api/"})};
  const std::vector<Route> with_fallback = {HTTP("a", {"/a"}), Fallback("f", "http")};
  const std::string invalid_target = "shared HTTP routing requires a valid origin-form target";
  const struct {
    const std::vector<Route>& routes;
    std::string bytes;
    bool ended;
    std::string want;
  } rows[] = {
      {api, "GET /api HTTP/1.1\r\n", false, "0"},
      {api, "GET /api/list?q=/api HTTP/1.1\r\n", false, "1"},
      {api, "GET /ap%69/x HTTP/1.0\r\n", false, "1"},
      {api, "GET /other HTTP/1.1\r\n", false, "-1"},
      {with_fallback, "GET /other HTTP/1.1\r\n", false, "1"},
      {with_fallback, "OPTIONS * HTTP/1.1\r\n", false, "1"},
      {api, "OPTIONS * HTTP/1.1\r\n", false, "-1"},
      {api, "GET * HTTP/1.1\r\n", false, invalid_target},
      {api, "GET //api HTTP/1.1\r\n", false, invalid_target},
      {api, "GET http://host/api HTTP/1.1\r\n", false, invalid_target},
      {api, "GET /api%5c HTTP/1.1\r\n", false, invalid_target},
      {api, "GET /api%00 HTTP/1.1\r\n", false, invalid_target},
      {api, "GET /api%zz HTTP/1.1\r\n", false, invalid_target},
      {api, "GET /api HTTP/2\r\n", false, "invalid HTTP request line"},
      {api, "GET  /api HTTP/1.1\r\n", false, "invalid HTTP request line"},
      {api, "G(T /api HTTP/1.1\r\n", false, "invalid HTTP method"},
      {api, "GET /api HTTP/1.1", false, "undecided"},
      {api, "GET /api HTTP/1.1\r", false, "undecided"},
      {api, "GET /api HTTP/1.1", true, "invalid or incomplete HTTP request line"},
      {api, "GET /a\npi HTTP/1.1", false, "invalid or incomplete HTTP request line"},
      {api, std::string(2050, 'G'), false, "invalid or incomplete HTTP request line"},
      {api, "GET /" + std::string(2035, 'a') + " HTTP/1.1\r\n", false, "HTTP request line exceeds routing limit"},
      {api, "GET /" + std::string(2034, 'a') + " HTTP/1.1\r\n", false, "-1"},
  };
  for (const auto& r : rows) EXPECT_EQ(Verdict(r.routes, r.bytes, r.ended), r.want) << r.bytes.substr(0, 40);
}

TEST(MatchRoute, BytePrefixes) {
  const std::vector<Route> routes = {Prefix("short", {"0000"}), Prefix("long", {"000000FF"})};
  const struct {
    std::string bytes;
    bool ended;
    std::string want;
  } rows[] = {
      {std::string("\0\0\0\xff", 4), false, "1"},
      {std::string("\0\0\x01", 3), false, "0"},
      {std::string("\0\0\0", 3), true, "0"},
      {std::string("\0\0\0", 3), false, "undecided"},
      {std::string("\0", 1), false, "undecided"},
      {"x", false, "-1"},
  };
  for (const auto& r : rows) EXPECT_EQ(Verdict(routes, r.bytes, r.ended), r.want);
}

// A connection that plays a script of reads; "" stands for silence until the read deadline.
class ScriptedConn final : public Conn {
 public:
  explicit ScriptedConn(std::deque<std::string> reads, bool ends = false) : reads_(std::move(reads)), ends_(ends) {}
  base::Result<size_t> Read(char* p, size_t n) override {
    if (reads_.empty()) return base::Fail(std::string(ends_ ? engineipc::kEndOfInput : kTimeout));
    std::string& next = reads_.front();
    if (next.empty()) {
      reads_.pop_front();
      return base::Fail(std::string(kTimeout));
    }
    const size_t k = std::min(n, next.size());
    next.copy(p, k);
    next.erase(0, k);
    if (next.empty()) reads_.pop_front();
    return k;
  }
  base::Status Write(std::string_view) override { return {}; }
  void SetReadDeadline(Clock::time_point at) override { deadline_set_ = at != Clock::time_point::max(); }
  void Close() override {}
  std::string RemoteAddr() const override { return "192.0.2.9:1"; }
  bool deadline_set_ = false;

 private:
  std::deque<std::string> reads_;
  bool ends_;
};

std::string Select(ScriptedConn& conn, const std::vector<Route>& routes, const std::vector<Route>& blocked = {}) {
  auto s = SelectRoute(conn, routes, blocked);
  EXPECT_FALSE(conn.deadline_set_) << "the selection deadline outlived the selection";
  if (!s) {
    if (!s.error().end) return s.error().error.Message();
    return s.error().end->reason + " " + std::to_string(s.error().end->received);
  }
  std::string replay(8192, '\0');
  auto n = s->conn->Read(replay.data(), replay.size());
  replay.resize(n ? *n : 0);
  return std::to_string(s->index) + " " + replay;
}

TEST(SelectRoute, Outcomes) {
  const std::vector<Route> web = {HTTP("zeta", {"/z"}), HTTP("alpha", {"/a"})};
  const std::vector<Route> bytes = {Prefix("short", {"0000"}), Prefix("long", {"000000ff"})};
  const std::vector<Route> with_fallback = {Prefix("p", {"50"}), Fallback("f", "prefix")};
  const struct {
    const char* name;
    std::deque<std::string> reads;
    bool ends;
    std::vector<Route> routes, blocked;
    std::string want;
  } rows[] = {
      {"path in two reads", {"GET /z", " HTTP/1.1\r\n\r\n"}, false, web, {}, "0 GET /z HTTP/1.1\r\n\r\n"},
      {"unknown path to the smallest id", {"GET /q HTTP/1.1\r\n"}, false, web, {}, "1 GET /q HTTP/1.1\r\n"},
      {"cut request line", {std::string(30, 'G')}, true, web, {}, "incomplete 30"},
      {"no line end", {std::string(2050, 'G')}, false, web, {}, "malformed 2050"},
      {"bad request line", {"hello\r\n"}, false, web, {}, "malformed 7"},
      {"nothing", {}, true, web, {}, "idle 0"},
      {"silence", {""}, false, web, {}, "idle 0"},
      {"blocked route", {"GET /b HTTP/1.1\r\n"}, false, web, {HTTP("beta", {"/b"})}, "disabled 17"},
      {"longer prefix", {std::string("\0\0\0\xff", 4)}, false, bytes, {}, "1 " + std::string("\0\0\0\xff", 4)},
      {"prefix then silence", {std::string("\0\0\0", 3), ""}, false, bytes, {}, "incomplete 3"},
      {"prefix then end", {std::string("\0\0\0", 3)}, true, bytes, {}, "0 " + std::string("\0\0\0", 3)},
      {"no prefix", {"x"}, false, bytes, {}, "unmatched 1"},
      {"silence with a fallback", {""}, false, with_fallback, {}, "1 "},
      {"end with a fallback", {}, true, with_fallback, {}, "idle 0"},
      {"full buffer", {std::string(4096, 'G')}, false, web, {}, "malformed 4096"},
  };
  for (const auto& r : rows) {
    ScriptedConn conn(r.reads, r.ends);
    EXPECT_EQ(Select(conn, r.routes, r.blocked), r.want) << r.name;
  }
}

TEST(SelectRoute, TransportFailuresAreErrors) {
  class Broken final : public Conn {
   public:
    base::Result<size_t> Read(char*, size_t) override { return base::Fail("invalid stream envelope"); }
    base::Status Write(std::string_view) override { return {}; }
    void SetReadDeadline(Clock::time_point) override {}
    void Close() override {}
    std::string RemoteAddr() const override { return ""; }
  } broken;
  auto s = SelectRoute(broken, {HTTP("a", {"/a"})}, {});
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().end);
  EXPECT_EQ(s.error().error.Message(), "shared-port transport read failed: invalid stream envelope");

  ScriptedConn conn({});
  auto invalid = SelectRoute(conn, {HTTP("a", {"/a"}), HTTP("a", {"/b"})}, {});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().error.Message(), "invalid or duplicate shared decoy identity");
}

}  // namespace
}  // namespace moduleworker
