#include "base/sync.h"

#include <signal.h>

#include <thread>

namespace base {

TaskThreads::~TaskThreads() {
  std::unique_lock lock(mu_);
  closing_ = true;
  cv_.notify_all();
  ended_.wait(lock, [this] { return threads_ == 0; });
}

std::future<void> TaskThreads::Start(std::packaged_task<void()> job) {
  std::future<void> done = job.get_future();
  std::unique_lock lock(mu_);
  if (waiting_ > tasks_.size()) {
    tasks_.push_back(std::move(job));
    cv_.notify_one();
    return done;
  }
  ++threads_;
  lock.unlock();
  try {
    std::thread([this, first = std::move(job)]() mutable {
      // Each task starts with the signal mask the thread was made with, whatever the one before
      // it changed.
      sigset_t mask;
      pthread_sigmask(SIG_SETMASK, nullptr, &mask);
      first();
      first = {};
      std::unique_lock lock(mu_);
      Keep(lock, mask);
      --threads_;
      ended_.notify_all();
    }).detach();
  } catch (...) {
    lock.lock();
    --threads_;
    ended_.notify_all();
    throw;
  }
  return done;
}

size_t TaskThreads::Idle() {
  std::lock_guard lock(mu_);
  return waiting_;
}

void TaskThreads::Keep(std::unique_lock<std::mutex>& lock, const sigset_t& mask) {
  while (!closing_) {
    ++waiting_;
    const bool got = cv_.wait_for(lock, idle_, [this] { return closing_ || !tasks_.empty(); });
    --waiting_;
    if (!got || tasks_.empty()) return;
    std::packaged_task<void()> job = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    job();
    job = {};
    lock.lock();
  }
}

TaskThreads& TaskThreads::Shared() {
  // Never destroyed: its threads may outlive the static objects' destruction at exit.
  static TaskThreads* threads = new TaskThreads();
  return *threads;
}

}  // namespace base
