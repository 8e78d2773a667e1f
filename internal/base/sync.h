// Building blocks for the service's tasks: a bounded queue whose producers never wait, and an
// interruptible sleep. The service's life is a std::stop_source; tasks are std::jthread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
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

}  // namespace base
