// The worker's waits on its pipes. They use epoll, which the system-call filter allows (poll is
// not on its list), and a wait for input can be stopped from another task, so that the stream's
// reader task ends with its session even while the service sends nothing.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/file.h"
#include "engineipc/frame.h"

namespace moduleworker {

// Puts a descriptor into non-blocking mode, so that every wait on it goes through a waiter.
base::Status SetNonBlocking(int fd);

class FdWaiter {
 public:
  // Waits for `events` (POLLIN or POLLOUT) on fd.
  static base::Result<std::unique_ptr<FdWaiter>> Make(int fd, short events);

  // Returns once the descriptor is ready; after Wake, fails with "context canceled" at once,
  // now and in every later wait.
  base::Status Wait();
  // Safe from any task; the waiter stays woken.
  void Wake();

  // Wait as an engineipc frame waiter. The waiter must outlive it.
  engineipc::WaitReady AsWaitReady();

 private:
  FdWaiter() = default;
  base::Fd epoll_, wake_;
};

}  // namespace moduleworker
