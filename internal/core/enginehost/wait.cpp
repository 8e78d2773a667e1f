#include "core/enginehost/wait.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>


namespace core {

void StopFd::Signal::operator()() const { (void)eventfd_write(fd, 1); }

StopFd::StopFd(std::stop_token token)
    : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), callback_(std::move(token), Signal{fd_.get()}) {}

base::Result<Wake> WaitFd(int fd, short events, int stop_fd, Clock::time_point deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Wake::kTimeout;
      timeout = static_cast<int>(std::min<int64_t>(left, INT_MAX));
    }
    struct pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int n = poll(p, stop_fd >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::Sys("poll", errno));
    }
    if (stop_fd >= 0 && (p[1].revents & POLLIN)) return Wake::kStopped;
    if (p[0].revents != 0) return Wake::kReady;
  }
}

}  // namespace core
