#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "httpclient/httpclient.h"
#include "testpeer/testpeer.h"

namespace httpclient {

void PrintTo(Failure f, std::ostream* os) {
  constexpr const char* kNames[] = {"other", "unreached", "stalled", "unverified"};
  *os << kNames[static_cast<int>(f)];
}

namespace {

using namespace std::chrono_literals;

// When a UnixServer writes its answer.
enum class Serve {
  kAfterHead,  // once it has read the request head, then it closes
  kAtOnce,     // as soon as the client connects, whatever the client sends
  kThenWait,   // after the request head, then it keeps the connection open until the client leaves
};

// One exchange on a Unix socket: reads the request head and writes `answer` as serve says; an
// empty answer is nothing written and the connection kept open until the client leaves.
class UnixServer {
 public:
  explicit UnixServer(std::string answer, Serve serve = Serve::kAfterHead) {
    char tmpl[] = "/tmp/vs-http-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/s.sock";
    base::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener.get(), 4), 0);
    thread_ = std::thread([this, listener = std::move(listener), answer = std::move(answer), serve] {
      base::Fd c(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      char buf[4096];
      if (serve == Serve::kAtOnce) {
        (void)base::WriteAll(c.get(), answer);
        ::shutdown(c.get(), SHUT_WR);
        while (::read(c.get(), buf, sizeof buf) > 0) {
        }
        return;
      }
      while (request_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c.get(), buf, sizeof buf);
        if (n <= 0) return;
        request_.append(buf, static_cast<size_t>(n));
      }
      (void)base::WriteAll(c.get(), answer);
      if (answer.empty() || serve == Serve::kThenWait) {
        while (::read(c.get(), buf, sizeof buf) > 0) {
        }
      }
    });
  }
  ~UnixServer() {
    if (thread_.joinable()) thread_.join();
    std::filesystem::remove_all(dir_);
  }
  const std::string& Path() const { return path_; }
  // Waits for the server's side to end; the request head it read.
  const std::string& RequestHead() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  std::string dir_, path_;
  std::string request_;
  std::thread thread_;
};

TEST(ParseURL, Parts) {
  struct Case {
    std::string text;
    bool ok;
    std::string scheme, host, port, path;
    bool userinfo = false, query = false, fragment = false;
  };
  const std::vector<Case> cases = {
      {"https://hooks.example/services/T0/B1", true, "https", "hooks.example", "", "/services/T0/B1"},
      {"HTTP://127.0.0.1:8080/", true, "http", "127.0.0.1", "8080", "/"},
      {"http://[::1]:9/", true, "http", "::1", "9", "/"},
      {"http://127.0.0.1:9", true, "http", "127.0.0.1", "9", ""},
      {"https://user:pw@example/x?q=1#f", true, "https", "example", "", "/x", true, true, true},
      {"https:///x", true, "https", "", "", "/x"},
      {"/relative/only", false, "", "", "", ""},
      {"not a url", false, "", "", "", ""},
      {"", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_EQ(u.has_value(), c.ok) << c.text;
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->userinfo, c.userinfo) << c.text;
    EXPECT_EQ(u->query, c.query) << c.text;
    EXPECT_EQ(u->fragment, c.fragment) << c.text;
  }
}

TEST(ResolveURL, RelativeAndAbsoluteReferences) {
  EXPECT_EQ(ResolveURL("https://a.example:8443/x/y?q=1", "/r2").value_or(""), "https://a.example:8443/r2");
  EXPECT_EQ(ResolveURL("https://a.example/x/y", "z").value_or(""), "https://a.example/x/z");
  EXPECT_EQ(ResolveURL("https://a.example/x", "http://b.example/").value_or(""), "http://b.example/");
  EXPECT_EQ(ResolveURL("https://a.example/x", "//b.example/p").value_or(""), "https://b.example/p");
  EXPECT_FALSE(ResolveURL("not a url", "/x"));
}

TEST(PathEscape, OneSegment) {
  EXPECT_EQ(PathEscape("123456:AAE-x_y.z~"), "123456:AAE-x_y.z~");
  EXPECT_EQ(PathEscape("a/../b?c#d e%"), "a%2F..%2Fb%3Fc%23d%20e%25");
  EXPECT_EQ(PathEscape("é"), "%C3%A9");
}

TEST(Do, TalksOverAUnixSocket) {
  UnixServer server("HTTP/1.1 200 OK\r\nContent-Length: 11\r\nX-Kind: status\r\n\r\nhello world");
  auto r = Do({.url = "http://service/api/v1/status", .protocols = "http", .unixSocket = server.Path()});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello world");
  EXPECT_EQ(r->Header("x-kind"), "status");
}

TEST(Do, StreamsTheBodyAndStopsWhereTheCallerSays) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
  {
    UnixServer server(answer);
    std::string seen;
    auto r = Do({.url = "http://service/x",
                 .protocols = "http",
                 .onBody = [&](std::string_view piece) {
                   seen += piece;
                   return true;
                 },
                 .unixSocket = server.Path()});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(seen, "0123456789");
    EXPECT_TRUE(r->body.empty());
    EXPECT_FALSE(r->stopped);
    EXPECT_NE(server.RequestHead().find("GET /x HTTP/1.1\r\nHost: service\r\n"), std::string::npos);
  }
  {
    UnixServer server(answer);
    bool body_called = false;
    auto r = Do({.url = "http://service/x",
                 .protocols = "http",
                 .onHead = [](const Response& head) { return head.Header("Content-Length") != "10"; },
                 .onBody = [&](std::string_view) { return body_called = true; },
                 .unixSocket = server.Path()});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->stopped);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(body_called);
  }
}

TEST(Do, ARedirectNamesItsAbsoluteTarget) {
  UnixServer server("HTTP/1.1 302 Found\r\nLocation: /next/place\r\nContent-Length: 0\r\n\r\n");
  auto r = Do({.url = "http://service/first", .protocols = "http", .unixSocket = server.Path()});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->redirect, "http://service/next/place");
}

TEST(Do, AStopRequestEndsAnExchangeThatHangs) {
  UnixServer server("");
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = Do({.url = "http://service/x", .timeout = 20s, .protocols = "http", .stop = stop.get_token(),
               .unixSocket = server.Path()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Do, AMissingSocketIsNoAnswer) {
  auto r = Do({.url = "http://service/x", .protocols = "http", .unixSocket = "/nonexistent/s.sock"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Couldn't connect to server");
}

// A host that was never reached (its name unknown, no connection or TLS session) is told apart
// from one that connected and then stopped answering, one whose certificate failed verification,
// and one that answered and then failed or an exchange the caller ended; the text stays
// libcurl's.
TEST(Do, SaysWhetherTheHostWasReached) {
  UnixServer silent("");
  UnixServer plain("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", Serve::kAtOnce);
  UnixServer cut("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234");
  UnixServer stalled("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234", Serve::kThenWait);
  // A listener whose one place in its queue is taken: the kernel drops the next connection's
  // first packet, so that connecting goes on until the deadline.
  auto full = testpeer::ListenLoopback(0);
  ASSERT_TRUE(full) << full.error().Message();
  base::Fd queued(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(full->port));
  ASSERT_EQ(::connect(queued.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string full_url = "https://127.0.0.1:" + std::to_string(full->port) + "/x";
  // A listener that never accepts: the kernel takes the connection, and nothing answers the TLS
  // greeting.
  auto mute = testpeer::ListenLoopback(4);
  ASSERT_TRUE(mute) << mute.error().Message();
  const std::string mute_url = "https://127.0.0.1:" + std::to_string(mute->port) + "/x";
  // An HTTPS stand-in whose authority this process does not trust.
  testpeer::TempDir dir;
  auto untrusted = testpeer::StartCloud(dir.Path());
  ASSERT_TRUE(untrusted) << untrusted.error().Message();
  ::unsetenv("VELLASTONE_CA_FILE");
  std::stop_source stopped;
  stopped.request_stop();
  struct Case {
    const char* name;
    Request req;
    Failure failure;
  } cases[] = {
      {"name not found", {.url = "https://vellastone-test.invalid/x"}, Failure::kUnreached},
      {"connection refused", {.url = "https://127.0.0.1:1/x"}, Failure::kUnreached},
      {"no connection in time", {.url = full_url, .timeout = 300ms}, Failure::kUnreached},
      {"no TLS", {.url = "https://service/x", .unixSocket = plain.Path()}, Failure::kUnreached},
      {"TLS never completed", {.url = mute_url, .timeout = 300ms}, Failure::kStalled},
      {"TLS never completed, no head in time", {.url = mute_url, .headTimeout = 300ms}, Failure::kStalled},
      {"no answer in time",
       {.url = "http://service/x", .timeout = 300ms, .protocols = "http", .unixSocket = silent.Path()},
       Failure::kStalled},
      {"answer stalled",
       {.url = "http://service/x", .timeout = 300ms, .protocols = "http", .unixSocket = stalled.Path()},
       Failure::kStalled},
      {"certificate not trusted", {.url = untrusted->BaseURL() + "/x"}, Failure::kUnverified},
      {"answer cut short", {.url = "http://service/x", .protocols = "http", .unixSocket = cut.Path()},
       Failure::kOther},
      {"ended by the caller", {.url = "https://127.0.0.1:1/x", .stop = stopped.get_token()}, Failure::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do(c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(FailureOf(r.error()), c.failure) << r.error().Message();
    EXPECT_EQ(FailureOf(r.error().Wrap("timestamp.json")), c.failure);
  }
  EXPECT_EQ(Do(cases[1].req).error().Message(), "Couldn't connect to server");
  EXPECT_EQ(FailureOf(base::Error("HTTP 500")), Failure::kOther);
}

}  // namespace
}  // namespace httpclient
