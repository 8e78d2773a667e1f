// Test fixtures of the dashboard: a stand-in service answering on the data directory's service
// socket, and a driver that passes one request through a gate and reads the reply off the wire.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/json.h"
#include "core/config/config.h"
#include "core/ipc/ipc.h"
#include "dashboard/dashboard.h"
#include "httpserver/httpserver.h"

namespace dashboard::testing {

namespace json = base::json;

// A service stand-in on the socket of a data directory: routes added by the test, served on
// two threads until Stop().
class FakeService {
 public:
  explicit FakeService(const std::string& data_dir) : dir_(data_dir) {}
  ~FakeService() { Stop(); }

  void Handle(const std::string& pattern, httpserver::Handler handler) { router_.Handle(pattern, std::move(handler)); }
  // GET /api/v1/status answering the given object.
  void Status(std::function<json::Value()> status) {
    Handle("GET /api/v1/status", [status](httpserver::Request&, httpserver::Response& res) -> asio::awaitable<void> {
      httpserver::WriteJson(res, 200, status());
      co_return;
    });
  }

  // Serves until Stop(); a stopped service can start again.
  void Start() {
    auto ipc = core::ListenIPC(dir_);
    ASSERT_TRUE(ipc) << ipc.error().Message();
    ipc_ = std::move(*ipc);
    io_.restart();
    work_.emplace(io_.get_executor());
    server_ = std::make_unique<httpserver::Server>(io_.get_executor(), std::ref(router_));
    ASSERT_TRUE(server_->ServeUnix(ipc_.TakeListener()));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void Stop() {
    if (!server_) return;
    server_->Close();
    ipc_.Close();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    server_.reset();
  }

 private:
  std::string dir_;
  httpserver::Router router_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  core::OwnedIPC ipc_;
  std::unique_ptr<httpserver::Server> server_;
  std::vector<std::thread> threads_;
};

// One reply as it went over the wire.
struct WireReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // chunked framing removed

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (base::ToLower(k) == base::ToLower(name)) return v;
    }
    return "";
  }
  json::Value Json() const {
    auto v = json::Parse(body);
    if (!v) ADD_FAILURE() << "not JSON (status " << status << "): " << body.substr(0, 300);
    return v ? *v : json::Value::object();
  }
  std::string Error() const { return Json().value("error", ""); }
};

inline WireReply ParseWire(const std::string& wire) {
  WireReply r;
  const size_t end = wire.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::vector<std::string> lines = base::Split(wire.substr(0, end), '\n');
  r.status = std::atoi(lines[0].c_str() + 9);
  bool chunked = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    std::string name = line.substr(0, colon), value(base::TrimSpace(line.substr(colon + 1)));
    if (base::ToLower(name) == "transfer-encoding" && value == "chunked") chunked = true;
    r.headers.emplace_back(std::move(name), std::move(value));
  }
  std::string rest = wire.substr(end + 4);
  if (!chunked) {
    r.body = rest;
    return r;
  }
  for (size_t pos = 0; pos < rest.size();) {
    const size_t nl = rest.find("\r\n", pos);
    if (nl == std::string::npos) break;
    const size_t n = std::stoul(rest.substr(pos, nl - pos), nullptr, 16);
    if (n == 0) break;
    r.body += rest.substr(nl + 2, n);
    pos = nl + 2 + n + 2;
  }
  return r;
}

// A request as a client on the given address sends it.
struct Call {
  std::string method = "GET";
  std::string path;
  std::string host = "localhost:8080";
  std::string remote = "127.0.0.1:50000";
  bool tls = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Passes requests through a gate of the server on an event loop of its own.
class GateDriver {
 public:
  explicit GateDriver(Server& s) : handler_(s.Handler()) {}

  // The whole reply; each piece the sink receives is passed to on_piece too.
  WireReply Send(const Call& c, std::function<void(const std::string&)> on_piece = nullptr) {
    httpserver::Request req;
    req.method = c.method;
    req.target = c.path;
    const size_t q = c.path.find('?');
    req.path = c.path.substr(0, q);
    if (q != std::string::npos) req.raw_query = c.path.substr(q + 1);
    req.headers = c.headers;
    if (!c.host.empty()) req.headers.emplace_back("Host", c.host);
    req.body = c.body;
    req.remote_address = c.remote;
    req.tls = c.tls;
    std::string wire;
    asio::io_context io;
    httpserver::Response res(
        [&wire, on_piece](std::string data) -> asio::awaitable<bool> {
          wire += data;
          if (on_piece) on_piece(data);
          co_return true;
        },
        c.method == "HEAD");
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await handler_(req, res);
          co_await res.Finish(false);
        },
        asio::detached);
    io.run();
    return ParseWire(wire);
  }

 private:
  httpserver::Handler handler_;
};

// An onboarded configuration on 192.0.2.10 of the interface, approved as the network "v2:home",
// with remote management enabled for the sources.
inline core::Config RemoteConfig(const std::string& interface, std::vector<std::string> sources) {
  core::Config cfg = core::DefaultConfig();
  cfg.onboarded = true;
  cfg.bindAddress = "192.0.2.10";
  cfg.bindInterface = interface;
  cfg.networkFingerprint = "v2:home";
  cfg.remoteManagement.enabled = true;
  cfg.remoteManagement.allowedSources = std::move(sources);
  return cfg;
}

// A data directory of its own, removed at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vs-dash-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace dashboard::testing
