#include "core/enginehost/passive.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/digest.h"
#include "base/ip.h"
#include "base/net.h"

namespace core {
namespace {

constexpr auto kListenTime = std::chrono::seconds(10);
constexpr auto kTransferTime = std::chrono::seconds(5);
constexpr size_t kMaxTransfer = 16384;
constexpr const char* kUnavailable = "Data connection unavailable";

sdk::PassiveResult Unavailable(int64_t bytes = 0) {
  sdk::PassiveResult r;
  r.bytes = bytes;
  r.error = kUnavailable;
  return r;
}

std::optional<base::IPAddr> HostIP(const std::string& address) {
  auto ip = base::IPAddr::Parse(base::HostOfAddress(address));
  if (ip) ip = ip->Unmap();
  return ip;
}

}  // namespace

void PassiveChannel::Close() { listener_.reset(); }

void PassiveChannel::Expire(Clock::time_point now) {
  if (listener_ && now >= expiry_) Close();
}

sdk::PassiveResult PassiveChannel::Handle(const std::string& action, std::string_view data) {
  if (session_.stop_requested()) {
    Close();
    return Unavailable();
  }
  if (action == "close") {
    Close();
    return {};
  }
  if (action == "listen") return Listen();
  return Transfer(action, data);
}

sdk::PassiveResult PassiveChannel::Listen() {
  Close();
  auto host = base::IPAddr::Parse(base::HostOfAddress(local_));
  if (!host || host->IsUnspecified()) return Unavailable();
  auto addr = base::SocketAddress::Parse(host->Is6() ? "[" + host->String() + "]:0" : host->String() + ":0");
  if (!addr) return Unavailable();
  base::Fd fd(socket(addr->Family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd || bind(fd.get(), addr->get(), addr->len) != 0 || ::listen(fd.get(), 1) != 0) return Unavailable();
  if (session_.stop_requested()) return Unavailable();
  listener_ = std::move(fd);
  expiry_ = Clock::now() + kListenTime;
  sdk::PassiveResult r;
  r.address = base::SocketAddress::Local(listener_.get()).String();
  return r;
}

sdk::PassiveResult PassiveChannel::Transfer(const std::string& action, std::string_view data) {
  if (!listener_) return Unavailable();
  // One listener serves one transfer: whatever happens below, the channel is empty afterwards.
  base::Fd conn = AcceptPeer(std::move(listener_));
  if (!conn) return Unavailable();
  const auto deadline = Clock::now() + kTransferTime;
  if (action == "send") return Send(conn.get(), data, deadline);
  if (action == "receive") return Receive(conn.get(), deadline);
  sdk::PassiveResult r;
  r.error = "Unsupported data action";
  return r;
}

base::Fd PassiveChannel::AcceptPeer(base::Fd listener) const {
  for (;;) {
    auto ready = WaitFd(listener.get(), POLLIN, stopFd_, expiry_);
    if (!ready || *ready != Wake::kReady) return {};
    base::SocketAddress from;
    from.len = sizeof from.storage;
    base::Fd conn(accept4(listener.get(), reinterpret_cast<sockaddr*>(&from.storage), &from.len,
                          SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (conn) {
      const auto peer = HostIP(peer_), got = HostIP(from.String());
      if (!peer || !got || *peer != *got || session_.stop_requested()) return {};
      return conn;
    }
    if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) return {};
  }
}

sdk::PassiveResult PassiveChannel::Send(int conn, std::string_view data, Clock::time_point deadline) const {
  if (data.size() > kMaxTransfer) return Unavailable();
  while (!data.empty()) {
    const ssize_t n = ::send(conn, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Unavailable();
    auto ready = WaitFd(conn, POLLOUT, stopFd_, deadline);
    if (!ready || *ready != Wake::kReady) return Unavailable();
  }
  return {};
}

sdk::PassiveResult PassiveChannel::Receive(int conn, Clock::time_point deadline) const {
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(conn, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n > 0) {
      got.append(buf, std::min(static_cast<size_t>(n), kMaxTransfer + 1 - got.size()));
      if (got.size() > kMaxTransfer) return Unavailable(static_cast<int64_t>(got.size()));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Unavailable(static_cast<int64_t>(got.size()));
    auto ready = WaitFd(conn, POLLIN, stopFd_, deadline);
    if (!ready || *ready != Wake::kReady) return Unavailable(static_cast<int64_t>(got.size()));
  }
  sdk::PassiveResult r;
  r.bytes = static_cast<int64_t>(got.size());
  r.sha256 = base::Sha256Hex(got);
  return r;
}

}  // namespace core
