// The worker's waits on its pipes. They use epoll, which the system-call filter allows (poll is
// not on its list), and a wait for input can be stopped from another task, so that the stream's
// reader task ends with its session even while the service sends nothing.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/file.h"
#include "engineipc/frame.h"
#include "moduleworker/runtime.h"

namespace moduleworker {

// Puts a descriptor into non-blocking mode, so that every wait on it goes through a waiter.
base::Status SetNonBlocking(int fd);

class FdWaiter {
 public:
  // Waits for `events` (POLLIN or POLLOUT) on fd.
  static base::Result<std::unique_ptr<FdWaiter>> Make(int fd, short events);

  // Returns once the descriptor is ready; after Wake, fails with "context canceled" at once,
  // now and in every later wait; past the deadline, with "context deadline exceeded".
  base::Status Wait();
  // Safe from any task; the waiter stays woken.
  void Wake();
  // No wait lasts beyond `at`, so that a peer that stops in the middle of a frame cannot hold
  // the worker past its session. Set it before the waits it bounds.
  void SetDeadline(Clock::time_point at) { deadline_ = at; }

  // Wait as an engineipc frame waiter. The waiter must outlive it.
  engineipc::WaitReady AsWaitReady();

 private:
  FdWaiter() = default;
  base::Fd epoll_, wake_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace moduleworker
