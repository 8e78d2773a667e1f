// The engine host's waits. Sessions run on threads of their own with blocking input and output;
// every wait is a poll(2) that ends at a deadline, or early when a stop is requested, so that a
// session, a worker or the whole host can be ended from another thread.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace core {

using Clock = std::chrono::steady_clock;

// The error of work ended by a stop request.
inline constexpr const char* kCanceled = "context canceled";

// When some work has to end: when `stop` is requested or at `deadline`.
struct Context {
  std::stop_token stop;
  Clock::time_point deadline = Clock::time_point::max();
};

// An eventfd that becomes readable, and stays so, once the token's stop is requested (at once
// when it already was), so that a poll can wait for the stop beside other descriptors.
class StopFd {
 public:
  explicit StopFd(std::stop_token token);
  StopFd(const StopFd&) = delete;
  StopFd& operator=(const StopFd&) = delete;
  int Fd() const { return fd_.get(); }

 private:
  struct Signal {
    int fd;
    void operator()() const;
  };
  base::Fd fd_;
  std::stop_callback<Signal> callback_;
};

enum class Wake { kReady, kStopped, kTimeout };

// Waits until fd has one of `events` (or an error or hang-up), stop_fd (when not -1) is
// readable, or the deadline passes; interruptions are retried.
base::Result<Wake> WaitFd(int fd, short events, int stop_fd, Clock::time_point deadline);

}  // namespace core
