#include "core/service/instance.h"

#include <poll.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/ip.h"
#include "base/net.h"
#include "base/strings.h"

namespace core {

Instance::Instance(Module m) : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) { SetModule(std::move(m)); }

Instance::~Instance() {
  Stop();
  // The last owner may be one of the instance's own tasks, on its way out; it cannot wait for
  // itself, and it touches nothing of the instance after this.
  for (auto& t : tasks_) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
  }
  tasks_.clear();  // joins the others
}

void Instance::AddListener(base::Fd listener, std::function<void(int fd)> serve) {
  const int fd = listener.get();
  // The task waits for readiness and then accepts or receives; a listener that turned out not
  // ready (another connection was taken first, or a datagram was dropped) must not block it.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
  tasks_.emplace_back([serve = std::move(serve), fd] { serve(fd); });
}

bool Instance::WaitReadable(int fd) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++waiting_;
  }
  pollfd p[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  int r;
  do {
    r = ::poll(p, 2, -1);
  } while (r < 0 && errno == EINTR);
  std::lock_guard lock(mu_);
  --waiting_;
  cv_.notify_all();
  return !closed_;
}

bool Instance::WhileOpen(const std::function<void()>& op) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  op();
  return true;
}

bool Instance::Track(int fd) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  connections_.insert(fd);
  return true;
}

void Instance::Untrack(int fd) {
  std::lock_guard lock(mu_);
  connections_.erase(fd);
  routedConnections_.erase(fd);
}

void Instance::UpdateRoutes(std::shared_ptr<const routeGeneration> generation) {
  std::lock_guard lock(mu_);
  routes_.store(generation);
  for (const auto& [fd, id] : routedConnections_) {
    const bool kept = std::any_of(generation->modules.begin(), generation->modules.end(),
                                  [&id](const Module& m) { return m.id == id; });
    if (!kept) ::shutdown(fd, SHUT_RDWR);
  }
}

bool Instance::SelectModule(int conn, const std::string& module_id) {
  std::lock_guard lock(mu_);
  const auto generation = routes_.load();
  if (closed_ || !connections_.contains(conn) || !generation) return false;
  for (const Module& m : generation->modules) {
    if (m.id == module_id) {
      routedConnections_[conn] = module_id;
      return true;
    }
  }
  return false;
}

size_t Instance::ListenerCount() const {
  std::lock_guard lock(mu_);
  return listeners_.size();
}

bool Instance::ListensOnTcp(const std::string& ip, int port) const {
  const auto wanted = base::IPAddr::Parse(ip);
  std::lock_guard lock(mu_);
  if (closed_) return false;
  for (const base::Fd& l : listeners_) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(l.get(), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    const std::string text = base::SocketAddress::Local(l.get()).String();
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.substr(colon + 1) != std::to_string(port)) continue;
    const auto address = base::IPAddr::Parse(base::HostOfAddress(text));
    if (address && (address->IsUnspecified() || (wanted && address->Unmap() == wanted->Unmap()))) return true;
  }
  return false;
}

void Instance::Stop() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  // Every wait has let go of its listener before the listeners close, so that the ports are free
  // again when stop returns.
  cv_.wait(lock, [&] { return waiting_ == 0; });
  listeners_.clear();
  for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
}

bool Instance::Stopped() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::string FriendlyBind(const base::Error& err) {
  const std::string& t = err.Message();
  const std::string lower = base::ToLower(t);
  if (lower.find("port helper:") == std::string::npos) {
    if (lower.find("permission") != std::string::npos) {
      return "Permission denied. Set up Standard port access at the top of Decoys.";
    }
    if (lower.find("address already") != std::string::npos) return "Already used by another service";
  }
  return t;
}

std::string ListenerAddress(const std::string& bind_address, int64_t port) {
  return base::JoinHostPort(bind_address, port);
}

bool SameListenerPlace(const Config& next, const Config& previous) {
  return next.bindAddress == previous.bindAddress && next.bindInterface == previous.bindInterface &&
         next.networkFingerprint == previous.networkFingerprint;
}

}  // namespace core
