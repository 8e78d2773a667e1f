#include "moduleworker/pipe_io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "moduleworker/conn.h"

namespace moduleworker {

base::Status SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return base::Fail(base::Error::Sys("fcntl", errno));
  return {};
}

base::Result<std::unique_ptr<FdWaiter>> FdWaiter::Make(int fd, short events) {
  std::unique_ptr<FdWaiter> out(new FdWaiter);
  FdWaiter& w = *out;
  w.epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!w.epoll_) return base::Fail(base::Error::Sys("epoll_create1", errno));
  w.wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!w.wake_) return base::Fail(base::Error::Sys("eventfd", errno));
  struct epoll_event ev = {};
  ev.events = (events & POLLOUT) ? EPOLLOUT : EPOLLIN;
  ev.data.fd = fd;
  if (epoll_ctl(w.epoll_.get(), EPOLL_CTL_ADD, fd, &ev) < 0) return base::Fail(base::Error::Sys("epoll_ctl", errno));
  ev.events = EPOLLIN;
  ev.data.fd = w.wake_.get();
  if (epoll_ctl(w.epoll_.get(), EPOLL_CTL_ADD, w.wake_.get(), &ev) < 0) {
    return base::Fail(base::Error::Sys("epoll_ctl", errno));
  }
  return out;
}

base::Status FdWaiter::Wait() {
  struct epoll_event evs[2];
  for (;;) {
    int timeout = -1;
    if (deadline_ != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return base::Fail(std::string(kDeadlineExceeded));
      timeout = static_cast<int>(std::min<int64_t>(left, INT32_MAX));
    }
    const int n = epoll_wait(epoll_.get(), evs, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::Sys("epoll_wait", errno));
    }
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.fd == wake_.get()) return base::Fail(std::string(kCanceled));
    }
    // Readiness includes a hang-up or an error: the read or write that follows reports it.
    if (n > 0) return {};
  }
}

void FdWaiter::Wake() {
  const uint64_t one = 1;
  // A full counter still reads as signalled.
  (void)!write(wake_.get(), &one, sizeof one);
}

engineipc::WaitReady FdWaiter::AsWaitReady() {
  return [this](int, short) { return Wait(); };
}

}  // namespace moduleworker
