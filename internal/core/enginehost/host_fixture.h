// Test fixtures of the engine host: a private TMPDIR and data directory, a host with the real
// worker program, and a small decoy listener on loopback that hands each accepted connection to
// Serve on a thread of its own, the way the service's accept task does, with a real client on
// the other end.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/net.h"
#include "base/random.h"
#include "core/enginehost/enginehost.h"
#include "core/enginehost/worker.h"

namespace core {

// Reaches the host's own operations.
struct EngineHostPeer {
  static base::Result<std::shared_ptr<EngineWorker>> startBundle(EngineHost& h, const std::vector<std::string>& engines,
                                                                 bool routing, const engineipc::Limits& limits = {}) {
    return h.startBundle(Context{}, engines, routing, limits);
  }
  static base::Status track(EngineHost& h, const std::shared_ptr<EngineWorker>& w) { return h.track(w); }
  static void release(EngineHost& h, const std::shared_ptr<EngineWorker>& w) { h.release(w); }
  static SimulationCache& simulation(EngineHost& h) { return h.simulation_; }
};

inline std::string WorkerPath() { return base::JoinPath(getenv("VS_BIN_DIR"), "vellastone-engine-worker"); }
inline std::string TestEngine() { return std::string(VS_ENGINE_DIR) + "/testing/testengine.wasm"; }

// The worker processes that are children of this test.
inline std::vector<pid_t> ChildProcesses() {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid()) {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

// A decoy profile of the test engine; `test` picks its behaviour.
inline Module TestModule(const std::string& id, sdk::StringMap persona = {}) {
  Module m;
  m.id = id;
  m.name = "Test " + id;
  m.engine = "wasm";
  m.engineFile = TestEngine();
  m.enabled = true;
  m.endpoints = {{"tcp", 8080}};
  m.persona = std::move(persona);
  return m;
}

struct RecordedEvent {
  std::string session, kind, summary, evidence, severity, detection;
};

// A blocking loopback client with a receive time-out.
class Client {
 public:
  // Connects to port on 127.0.0.1 from `from` (a loopback address).
  explicit Client(int port, const std::string& from = "127.0.0.1") {
    fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval tv{10, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto src = base::SocketAddress::Parse(from + ":0");
    bind(fd_.get(), src->get(), src->len);
    auto dst = base::SocketAddress::Parse("127.0.0.1:" + std::to_string(port));
    connected_ = connect(fd_.get(), dst->get(), dst->len) == 0;
  }
  bool connected() const { return connected_; }
  bool Send(std::string_view data) { return base::WriteAll(fd_.get(), data).has_value(); }
  // Reads until n bytes arrived, the peer closed or the time-out passed.
  std::string Read(size_t n) {
    std::string out;
    char buf[16384];
    while (out.size() < n) {
      const ssize_t r = recv(fd_.get(), buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  // True when the server closed the connection (a read gives end of input).
  bool Closed() {
    char c;
    return recv(fd_.get(), &c, 1, 0) == 0;
  }
  void ShutdownWrite() { shutdown(fd_.get(), SHUT_WR); }
  void Close() { fd_.reset(); }
  int fd() const { return fd_.get(); }

 private:
  base::Fd fd_;
  bool connected_ = false;
};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vs-enginehost-XXXXXX";
    root_ = mkdtemp(tmpl);
    tmp_ = root_ + "/tmp";
    data_ = root_ + "/data";
    std::filesystem::create_directories(tmp_);
    std::filesystem::create_directories(data_);
    setenv("TMPDIR", tmp_.c_str(), 1);
  }

  void TearDown() override {
    StopListener();
    if (host_) host_->Close();
    host_.reset();
    EXPECT_TRUE(ChildProcesses().empty()) << "a worker outlived its session";
    EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "a worker directory was left behind";
    std::filesystem::remove_all(root_);
  }

  EngineHost& Host(EngineHostOptions o = {}) {
    auto h = NewIsolatedEngineHost(service_.get_token(), WorkerPath(), std::move(o));
    EXPECT_TRUE(h) << h.error().message();
    host_ = std::move(*h);
    return *host_;
  }

  // Listens on loopback and serves every connection with a copy of `m` (and `prepare`, when
  // given, on the session before Serve).
  int Listen(Module m, std::function<void(Session&)> prepare = {}) {
    module_ = std::move(m);
    prepare_ = std::move(prepare);
    auto addr = base::SocketAddress::Parse("127.0.0.1:0");
    listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(bind(listener_.get(), addr->get(), addr->len), 0);
    EXPECT_EQ(listen(listener_.get(), 256), 0);
    const auto local = base::SocketAddress::Local(listener_.get());
    const int port = ntohs(reinterpret_cast<const sockaddr_in*>(local.get())->sin_port);
    acceptor_ = std::thread([this] { Accept(); });
    return port;
  }

  void StopListener() {
    if (!acceptor_.joinable()) return;
    shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> sessions;
    {
      std::lock_guard lock(mu_);
      sessions.swap(sessions_);
    }
    for (auto& t : sessions) t.join();
  }

  // Waits until n sessions have ended; their results in the order they ended.
  std::vector<std::string> Results(size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return results_.size() >= n; });
    return results_;
  }

  std::vector<RecordedEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::stop_source service_;
  std::string root_, tmp_, data_;
  std::unique_ptr<EngineHost> host_;

 private:
  void Accept() {
    for (;;) {
      base::Fd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) return;
      auto s = std::make_shared<Session>();
      s->LocalAddress = base::SocketAddress::Local(conn.get()).String();
      s->RemoteAddress = base::SocketAddress::Peer(conn.get()).String();
      s->IP = base::HostOfAddress(s->RemoteAddress);
      s->Conn = std::move(conn);
      s->module = module_;
      s->ID = base::NewID();
      s->NetworkID = "local:lo:127.0.0.1";
      s->emit = [this](const Session& session, const std::string& kind, const std::string& summary,
                       const std::string& evidence, const std::string& severity, const std::string& detection) {
        std::lock_guard lock(mu_);
        events_.push_back({session.ID, kind, summary, evidence, severity, detection});
      };
      if (prepare_) prepare_(*s);
      std::lock_guard lock(mu_);
      sessions_.emplace_back([this, s] {
        auto r = host_->Serve(service_.get_token(), *s);
        s->Conn.reset();
        std::lock_guard lock(mu_);
        results_.push_back(r ? "ok" : r.error().message());
        cv_.notify_all();
      });
    }
  }

  base::Fd listener_;
  std::thread acceptor_;
  Module module_;
  std::function<void(Session&)> prepare_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> sessions_;
  std::vector<std::string> results_;
  std::vector<RecordedEvent> events_;
};

}  // namespace core
