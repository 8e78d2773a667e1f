// Building blocks for the service's tasks: a bounded queue whose producers never wait, an
// interruptible sleep, and threads kept for the next short task. The service's life is a
// std::stop_source; tasks are std::jthread.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace base {

// Waits for d, or less when a stop is requested; true when the full time passed.
inline bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

// A queue of at most `capacity` items. TryPush never waits: a full or closed queue refuses the
// item. Pop waits for an item and returns nullopt once the queue is closed and drained.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  bool TryPush(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Like Pop, but gives up after d with nullopt (the queue may still be open).
  std::optional<T> PopFor(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Waits like Pop, then moves what the queue holds, at most `max` items, in order to the end of
  // out; false once the queue is closed and drained.
  bool PopAll(std::vector<T>& out, size_t max) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return false;
    MoveOut(out, max);
    return true;
  }

  // Like PopAll, but gives up after d with nothing moved (the queue may still be open).
  bool PopAllFor(std::vector<T>& out, size_t max, std::chrono::nanoseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return !closed_;
    MoveOut(out, max);
    return true;
  }

  // Refuses further items; items already queued can still be popped.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  // Under mu_.
  void MoveOut(std::vector<T>& out, size_t max) {
    for (size_t n = 0; n < max && !items_.empty(); ++n) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

// Threads for the many short tasks of a busy process (a decoy session, its client reader, a
// worker's watch): a task runs on a thread that has finished its last task and waits for the
// next, else on a new thread; a thread left without a task for `idle` ends. Starting and ending a
// thread (its stack mapped, touched and unmapped) costs more than most of these tasks, and a
// kept thread costs only what its stack holds. There is no bound on the threads: each task is
// bounded by its caller.
class TaskThreads {
 public:
  explicit TaskThreads(std::chrono::milliseconds idle = std::chrono::seconds(5)) : idle_(idle) {}
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;
  // Kept threads end at once; tasks still running keep their threads until they return, so the
  // owner ends its tasks first.
  ~TaskThreads();

  // Runs task (a callable without arguments, which may be move-only) on a kept or a new thread;
  // the future is ready once it has returned. An exception that leaves the task ends the process
  // (std::terminate), as it would leave a thread of its own: a future that kept it would be read
  // by nobody, and what the task holds (a count, a child to reap) would never be given back. A
  // task whose failure the process outlives catches at its own edge, where it knows what to give
  // back. Throws std::system_error when no thread can start.
  template <class F>
  std::future<void> Run(F task) {
    return Start(std::packaged_task<void()>([task = std::move(task)]() mutable noexcept { task(); }));
  }
  // Kept threads waiting for a task now: a thread whose task has returned joins them a moment
  // after its future is ready.
  size_t Idle();

  // The threads of the whole process, which live as long as it does.
  static TaskThreads& Shared();

 private:
  std::future<void> Start(std::packaged_task<void()> job);
  // A finished thread's wait for further tasks, each run with `mask`.
  void Keep(std::unique_lock<std::mutex>& lock, const sigset_t& mask);

  const std::chrono::milliseconds idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> tasks_;  // handed to kept threads
  size_t waiting_ = 0;                             // kept threads waiting for a task
  size_t threads_ = 0;
  bool closing_ = false;
  std::condition_variable ended_;
};

}  // namespace base
