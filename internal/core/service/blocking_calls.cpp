#include "core/service/blocking_calls.h"

namespace core {

BlockingCalls::BlockingCalls(size_t threads, size_t waiting, std::chrono::milliseconds wait)
    : waiting_limit_(waiting), wait_(wait) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Serve(); });
}

void BlockingCalls::Submit(Job job) {
  {
    std::lock_guard lock(mu_);
    if (!closed_ && waiting_.size() < waiting_limit_) {
      waiting_.push_back({std::chrono::steady_clock::now(), std::move(job)});
      ready_.notify_one();
      return;
    }
  }
  job(false);
}

void BlockingCalls::Serve() {
  for (;;) {
    Waiting next;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return closed_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    next.job(std::chrono::steady_clock::now() - next.since <= wait_);
  }
}

void BlockingCalls::Close() {
  std::deque<Waiting> left;
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    left.swap(waiting_);
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (Waiting& w : left) w.job(false);
  threads.clear();
}

}  // namespace core
