// Test support of the engine host, shared by its tests and its benchmark: a small decoy listener
// on loopback that hands each accepted connection to Serve on a thread of its own, the way the
// service's accept task does, a real client for the other end, and a look at the worker
// processes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/net.h"
#include "base/random.h"
#include "core/enginehost/enginehost.h"

namespace core {

// The worker processes still running: the children of this process, and the copies the origins
// among them made, but not the origins, which serve no session themselves.
inline std::vector<pid_t> ChildProcesses() {
  struct Process {
    pid_t pid, parent;
    char state;
  };
  std::vector<Process> all;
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
    if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2) {
      all.push_back({static_cast<pid_t>(std::stoi(name)), ppid, state});
    }
  }
  const auto is_origin = [](pid_t pid) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    return args.find(std::string("\0--origin", 9)) != std::string::npos;
  };
  std::vector<pid_t> out, origins;
  for (const Process& p : all) {
    if (p.parent != getpid()) continue;
    if (is_origin(p.pid)) {
      origins.push_back(p.pid);
    } else {
      out.push_back(p.pid);
    }
  }
  for (const Process& p : all) {
    if (p.state != 'Z' && std::find(origins.begin(), origins.end(), p.parent) != origins.end()) out.push_back(p.pid);
  }
  return out;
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
    timeval tv{20, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto src = base::SocketAddress::Parse(from + ":0");
    bind(fd_.get(), src->get(), src->len);
    auto dst = base::SocketAddress::Parse("127.0.0.1:" + std::to_string(port));
    connected_ = connect(fd_.get(), dst->get(), dst->len) == 0;
  }
  bool Connected() const { return connected_; }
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
  // Closes once bytes have arrived (within 10 s), leaving them unread: the connection is reset.
  void CloseUnread() {
    pollfd p{fd_.get(), POLLIN, 0};
    (void)poll(&p, 1, 10000);
    fd_.reset();
  }

 private:
  base::Fd fd_;
  bool connected_ = false;
};


// Serves every connection it accepts with a copy of `m` (changed by `prepare`, when given, before
// Serve), each on a thread of its own, and keeps the sessions' results and events.
class DecoyListener {
 public:
  using Prepare = std::function<void(Session&)>;
  DecoyListener(EngineHost& host, std::stop_token stop, Module m, Prepare prepare = {})
      : host_(host), stop_(std::move(stop)), module_(std::move(m)), prepare_(std::move(prepare)) {
    auto addr = base::SocketAddress::Parse("127.0.0.1:0");
    listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (bind(listener_.get(), addr->get(), addr->len) != 0 || listen(listener_.get(), 256) != 0) abort();
    const auto local = base::SocketAddress::Local(listener_.get());
    port_ = ntohs(reinterpret_cast<const sockaddr_in*>(local.get())->sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~DecoyListener() { Stop(); }

  int Port() const { return port_; }

  // Stops accepting and waits for every session to end.
  void Stop() {
    if (!acceptor_.joinable()) return;
    shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    std::vector<Running> sessions;
    {
      std::lock_guard lock(mu_);
      sessions.swap(sessions_);
    }
    for (auto& r : sessions) r.thread.join();
  }

  // Waits up to `limit` until n sessions have ended; the results ("ok" or the error) so far, in
  // the order the sessions ended.
  std::vector<std::string> Results(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return results_.size() >= n; });
    return results_;
  }

  std::vector<RecordedEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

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
      // Threads of sessions that ended are joined as new ones come, so that a long run does not
      // pile them up.
      std::erase_if(sessions_, [](Running& r) {
        if (!r.done->load()) return false;
        r.thread.join();
        return true;
      });
      auto done = std::make_shared<std::atomic<bool>>(false);
      sessions_.push_back({std::thread([this, s, done] {
                             auto r = host_.Serve(stop_, *s);
                             s->Conn.reset();
                             std::lock_guard lock(mu_);
                             results_.push_back(r ? "ok" : r.error().Message());
                             done->store(true);
                             cv_.notify_all();
                           }),
                           done});
    }
  }

  EngineHost& host_;
  const std::stop_token stop_;
  const Module module_;
  const Prepare prepare_;
  base::Fd listener_;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Running> sessions_;
  std::vector<std::string> results_;
  std::vector<RecordedEvent> events_;
};

}  // namespace core
