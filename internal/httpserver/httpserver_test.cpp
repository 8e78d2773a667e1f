#include "httpserver/httpserver.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/process.h"

namespace httpserver {
namespace {

using namespace std::chrono_literals;

// The clients here write into connections the server may already have closed.
const bool kIgnoreSigpipe = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

base::Fd ListenUnix(const std::string& path) {
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd.get(), 64), 0);
  return fd;
}

// A raw client: sends bytes, then reads until the server closes or the time runs out.
std::string Exchange(const std::string& path, const std::string& request, std::chrono::milliseconds wait = 2000ms,
                     const std::string& stop_after = "") {
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
  (void)base::WriteAll(fd.get(), request);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (!stop_after.empty() && out.find(stop_after) != std::string::npos) break;
  }
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vs-http-XXXXXX";
    dir_ = mkdtemp(tmpl);
    sock_ = dir_ + "/s.sock";
  }
  void Start(Router& router, Options opts = {}) {
    server_ = std::make_unique<Server>(io_.get_executor(), std::ref(router), opts);
    ASSERT_TRUE(server_->ServeUnix(ListenUnix(sock_)));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    if (server_) server_->Close();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    std::filesystem::remove_all(dir_);
  }
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<Server> server_;
  std::string dir_, sock_;
};

Handler Text(std::string body) {
  return [body](Request&, Response& res) -> asio::awaitable<void> {
    res.SetHeader("Content-Type", "text/plain");
    res.Write(body);
    co_return;
  };
}

TEST_F(ServerTest, RoutesByMethodAndPattern) {
  Router r;
  r.Handle("GET /api/v1/status", Text("status"));
  r.Handle("GET /health", Text("healthy"));
  r.Handle("GET /api/v1/incidents/{id}", [](Request& req, Response& res) -> asio::awaitable<void> {
    res.Write("incident " + req.PathValue("id") + " q=" + req.QueryValue("q"));
    co_return;
  });
  r.Handle("PATCH /api/v1/incidents/{id}", Text("patched"));
  r.Handle("GET /api/v1/incidents/special", Text("literal wins"));
  r.Handle("/api/v1/", Text("subtree"));
  r.Handle("GET /files/{rest...}", [](Request& req, Response& res) -> asio::awaitable<void> {
    res.Write("rest=" + req.PathValue("rest"));
    co_return;
  });
  Start(r);
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;
  } cases[] = {
      {"GET /api/v1/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", "status"},
      {"GET /api/v1/incidents/ab%20c?q=a+b&q=2 HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK",
       "incident ab c q=a b"},
      {"GET /api/v1/incidents/special HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", "literal wins"},
      {"PATCH /api/v1/incidents/1 HTTP/1.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200 OK",
       "patched"},
      {"GET /api/v1/other HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", "subtree"},
      {"GET /files/a/b/c.txt HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", "rest=a/b/c.txt"},
      {"GET /nowhere HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found", "404 page not found\n"},
      // Another method goes to the subtree pattern, which takes every method.
      {"DELETE /api/v1/status HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", "subtree"},
      {"DELETE /health HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", ""},
      {"GET /api/v1/incidents/%zz HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string out = Exchange(sock_, c.request);
    EXPECT_TRUE(out.starts_with(c.status_line + "\r\n")) << out;
    const size_t body_at = out.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    EXPECT_EQ(out.substr(body_at + 4), c.body);
  }
  const std::string allow = Exchange(sock_, "POST /health HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(allow.find("\r\nAllow: GET\r\n"), std::string::npos) << allow;
  const std::string head = Exchange(sock_, "HEAD /api/v1/status HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 6\r\n"), std::string::npos);
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Router r;
  r.Handle("GET /a", Text("A"));
  Start(r);
  // A real client reuses the connection for the second URL.
  auto out = base::RunCommand({"curl", "-sS", "-v", "--unix-socket", sock_, "http://service/a", "http://service/a"}, 5s,
                              1 << 16);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->out, "AA");
}

TEST_F(ServerTest, BoundsHeadersAndBodies) {
  Router r;
  r.Handle("POST /echo", [](Request& req, Response& res) -> asio::awaitable<void> {
    res.Write(req.body_too_large ? "too large" : "size " + std::to_string(req.body.size()));
    co_return;
  });
  Start(r);
  const std::string limit(1 << 20, 'x');
  std::string ok = Exchange(sock_, "POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(limit.size()) + "\r\n\r\n" + limit,
                            2000ms, "size 1048576");
  EXPECT_TRUE(ok.ends_with("size 1048576")) << ok.substr(0, 200);
  std::string over = Exchange(
      sock_, "POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(limit.size() + 1) + "\r\n\r\n" + limit + "y");
  EXPECT_NE(over.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(over.ends_with("too large")) << over;
  std::string big_header = Exchange(sock_, "GET /echo HTTP/1.1\r\nX-Big: " + std::string(17000, 'h') + "\r\n\r\n");
  EXPECT_TRUE(big_header.starts_with("HTTP/1.1 431 ")) << big_header.substr(0, 100);
  std::string garbage = Exchange(sock_, "NOT HTTP\r\n\r\n");
  EXPECT_TRUE(garbage.starts_with("HTTP/1.1 400 ")) << garbage;
  // A chunked body is read whole; a malformed one is answered 400, as a malformed head is.
  const std::string chunked = "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  std::string chunks = Exchange(sock_, chunked + "5\r\nhello\r\n3\r\n, y\r\n0\r\n\r\n");
  EXPECT_TRUE(chunks.ends_with("size 8")) << chunks;
  for (const std::string bad : {"zz\r\nhello\r\n0\r\n\r\n", "5\r\nhelloXY0\r\n\r\n", "5;\x01\r\nhello\r\n0\r\n\r\n"}) {
    SCOPED_TRACE(bad);
    std::string refused = Exchange(sock_, chunked + bad);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 ")) << refused;
  }
}

TEST_F(ServerTest, ReadHeaderTimeoutClosesSilentClients) {
  Router r;
  r.Handle("GET /a", Text("A"));
  Options opts;
  opts.read_header_timeout = 150ms;
  Start(r, opts);
  const auto start = std::chrono::steady_clock::now();
  const std::string out = Exchange(sock_, "GET /a HTTP/1.1\r\n", 3000ms);
  EXPECT_EQ(out, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(ServerTest, StreamsChunksAndShutdownEndsStreamsButLetsRequestsFinish) {
  Router r;
  std::atomic<bool> slow_done{false};
  r.Handle("GET /stream", [](Request&, Response& res) -> asio::awaitable<void> {
    res.SetHeader("Content-Type", "text/event-stream");
    res.Write(": connected\n\n");
    if (!co_await res.Flush()) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
      t.expires_after(10s);
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;  // cancelled by shut-down
      res.Write(": keepalive\n\n");
      if (!co_await res.Flush()) co_return;
    }
  });
  r.Handle("GET /slow", [&](Request&, Response& res) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(300ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    res.Write("finished");
    slow_done = true;
  });
  Start(r);
  std::string stream_out, slow_out;
  std::thread stream_client([&] {
    stream_out = Exchange(sock_, "GET /stream HTTP/1.1\r\n\r\n", 5000ms);
  });
  std::this_thread::sleep_for(100ms);
  std::thread slow_client([&] { slow_out = Exchange(sock_, "GET /slow HTTP/1.1\r\n\r\n", 5000ms); });
  std::this_thread::sleep_for(100ms);
  server_->Shutdown(2000ms);
  EXPECT_TRUE(slow_done);
  stream_client.join();
  slow_client.join();
  EXPECT_NE(stream_out.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << stream_out;
  EXPECT_NE(stream_out.find("d\r\n: connected\n\n\r\n"), std::string::npos) << stream_out;
  EXPECT_TRUE(slow_out.ends_with("finished")) << slow_out;
  EXPECT_NE(slow_out.find("Connection: close"), std::string::npos);
  EXPECT_EQ(server_->ActiveRequests(), 0u);
  // No new connections are served after shut-down.
  EXPECT_FALSE(Exchange(sock_, "GET /slow HTTP/1.1\r\n\r\n", 500ms).starts_with("HTTP"));
}

}  // namespace
}  // namespace httpserver
