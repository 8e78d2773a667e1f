#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/net.h"
#include "explore/steps.h"

namespace explore {

StopSignal::StopSignal(std::stop_token stop)
    : stop_(stop),
      event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      callback_(stop, std::function<void()>([this] {
                  const uint64_t one = 1;
                  (void)!::write(event_.get(), &one, sizeof one);
                })) {}

StopSignal::Wait StopSignal::For(int fd, short events, Clock::time_point deadline) const {
  for (;;) {
    if (stop_.stop_requested()) return Wait::kStopped;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Wait::kTimeout;
    pollfd fds[2] = {{fd, events, 0}, {event_.get(), POLLIN, 0}};
    const int n = ::poll(fds, event_ ? 2 : 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) return Wait::kTimeout;
    if (n > 0 && fds[0].revents != 0) return Wait::kReady;
  }
}

Dialed Dial(const StopSignal& signal, const std::string& address, int port, const std::string& source,
            Clock::time_point deadline) {
  Dialed out;
  auto remote = base::SocketAddress::Parse(JoinHostPort(address, port));
  if (!remote) {
    out.error = EINVAL;
    return out;
  }
  base::Fd fd(::socket(remote->Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    out.error = errno;
    return out;
  }
  if (auto local = base::SocketAddress::Parse(JoinHostPort(source, 0)); local && !source.empty()) {
    if (::bind(fd.get(), local->get(), local->len) != 0) {
      out.error = errno;
      return out;
    }
  }
  if (::connect(fd.get(), remote->get(), remote->len) != 0) {
    if (errno != EINPROGRESS) {
      out.error = errno;
      return out;
    }
    switch (signal.For(fd.get(), POLLOUT, deadline)) {
      case StopSignal::Wait::kStopped:
        out.stopped = true;
        return out;
      case StopSignal::Wait::kTimeout:
        out.timedOut = true;
        return out;
      case StopSignal::Wait::kReady:
        break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      out.error = err;
      return out;
    }
  }
  out.fd = std::move(fd);
  return out;
}

}  // namespace explore
