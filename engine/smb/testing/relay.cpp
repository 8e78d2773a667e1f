#include "smb/testing/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "engineipc/validate.h"
#include "sdk/json.h"

namespace smb::testing {
namespace {

constexpr size_t kChunk = 8192;
constexpr int kIdleMs = 10000;
// A worker session makes at most 128 engine calls.
constexpr int kMaxCalls = 128;

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

base::Result<std::unique_ptr<Relay>> Relay::Start(sdk::Step step, sdk::StringMap persona, uint16_t port) {
  std::unique_ptr<Relay> r(new Relay(step, std::move(persona)));
  r->listener_ = base::Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!r->listener_) return std::unexpected(base::Error::Sys("socket", errno));
  const int one = 1;
  setsockopt(r->listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(r->listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(base::Error::Sys("bind", errno));
  }
  if (listen(r->listener_.get(), 16) != 0) return std::unexpected(base::Error::Sys("listen", errno));
  socklen_t len = sizeof addr;
  getsockname(r->listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  r->port_ = ntohs(addr.sin_port);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::Error::Sys("pipe", errno));
  r->wake_[0] = base::Fd(fds[0]);
  r->wake_[1] = base::Fd(fds[1]);
  r->acceptor_ = std::thread([p = r.get()] { p->Accept(); });
  return r;
}

Relay::~Relay() {
  if (wake_[1]) (void)!write(wake_[1].get(), "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& t : sessions_) t.join();
}

std::vector<sdk::Event> Relay::Events() {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> Relay::Failures() {
  std::lock_guard lock(mu_);
  return failures_;
}

void Relay::Accept() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_[0].get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    base::Fd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    std::lock_guard lock(mu_);
    sessions_.emplace_back([this, c = std::move(conn)]() mutable { Serve(std::move(c)); });
  }
}

void Relay::Serve(base::Fd conn) {
  sdk::RawJSON state;
  if (!Call(conn, sdk::kCallConnect, "", state)) return;
  for (int calls = 1; calls < kMaxCalls; ++calls) {
    pollfd fds[2] = {{conn.get(), POLLIN, 0}, {wake_[0].get(), POLLIN, 0}};
    if (poll(fds, 2, kIdleMs) <= 0 || fds[1].revents) return;
    std::string chunk(kChunk, '\0');
    const ssize_t n = recv(conn.get(), chunk.data(), chunk.size(), 0);
    if (n <= 0) return;
    chunk.resize(static_cast<size_t>(n));
    if (!Call(conn, sdk::kCallData, std::move(chunk), state)) return;
  }
}

bool Relay::Call(base::Fd& conn, const char* kind, std::string data, sdk::RawJSON& state) {
  sdk::Input in;
  in.kind = kind;
  in.data = std::move(data);
  in.state = state;
  in.persona = persona_;
  const auto text = sdk::RunCall(sdk::json::Encode(in), step_);
  sdk::Output out;
  std::string failure;
  if (!text) {
    failure = "invalid engine output length";
  } else if (auto ok = sdk::json::Decode(*text, out); !ok) {
    failure = ok.error();
  } else if (auto valid = engineipc::ValidateOutput(out); !valid) {
    failure = valid.error().Message();
  }
  {
    std::lock_guard lock(mu_);
    if (!failure.empty()) {
      failures_.push_back(failure);
      return false;
    }
    events_.insert(events_.end(), out.events.begin(), out.events.end());
  }
  state = out.state;
  if (!SendAll(conn.get(), out.data)) return false;
  for (const sdk::Frame& f : out.frames) {
    if (f.delayMs > 0) usleep(static_cast<useconds_t>(f.delayMs) * 1000);
    if (!SendAll(conn.get(), f.data)) return false;
  }
  return !out.close;
}

}  // namespace smb::testing
