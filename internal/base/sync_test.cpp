#include "base/sync.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, RefusesWhenFullOrClosedAndDrainsAfterClose) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  q.Close();
  EXPECT_FALSE(q.TryPush(4));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(BoundedQueue, PopWaitsForAProducer) {
  BoundedQueue<int> q(1);
  std::jthread producer([&] {
    std::this_thread::sleep_for(20ms);
    q.TryPush(7);
  });
  EXPECT_EQ(q.Pop(), 7);
  EXPECT_EQ(q.PopFor(10ms), std::nullopt);
}

TEST(BoundedQueue, PopAllTakesWhatIsQueuedInOrder) {
  BoundedQueue<int> q(8);
  for (int i = 1; i <= 5; ++i) q.TryPush(i);
  std::vector<int> got;
  EXPECT_TRUE(q.PopAll(got, 3));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(q.PopAll(got, 8));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
  q.Close();
  EXPECT_FALSE(q.PopAll(got, 8));
}

TEST(SleepFor, EndsEarlyOnStop) {
  std::stop_source stop;
  EXPECT_TRUE(SleepFor(stop.get_token(), 1ms));
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SleepFor(stop.get_token(), 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A finished thread takes the next task; tasks that wait for each other each get a thread of
// their own; a task's signal mask does not carry over; an unused thread ends after its idle time.
TEST(TaskThreads, KeepsFinishedThreadsForTheNextTasks) {
  TaskThreads threads(200ms);
  // A task's future is ready before its thread is back among the kept ones.
  auto kept = [&] {
    for (int i = 0; i < 500 && threads.Idle() == 0; ++i) std::this_thread::sleep_for(1ms);
  };
  pid_t first = 0, second = 0;
  threads.Run([&] { first = gettid(); }).get();
  kept();
  threads.Run([&] {
    second = gettid();
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &chld, nullptr);
  }).get();
  kept();
  EXPECT_EQ(first, second) << "a finished thread was not used again";
  int blocked = -1;
  threads.Run([&] {
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    blocked = sigismember(&now, SIGCHLD);
  }).get();
  EXPECT_EQ(blocked, 0) << "a task's signal mask was left to the next task";

  std::promise<void> a, b;
  auto one = threads.Run([&] {
    a.set_value();
    b.get_future().wait();
  });
  auto two = threads.Run([&] {
    a.get_future().wait();
    b.set_value();
  });
  EXPECT_EQ(two.wait_for(10s), std::future_status::ready) << "a task waited for a busy thread";
  EXPECT_EQ(one.wait_for(10s), std::future_status::ready);

  std::this_thread::sleep_for(600ms);
  pid_t later = 0;
  threads.Run([&] { later = gettid(); }).get();
  EXPECT_NE(later, first) << "a thread outlived its idle time";
}

// A task's exception would otherwise sit in a future that its caller only waits on, and what
// the task was to give back at its end (a running count, a child to reap) stays taken.
TEST(TaskThreadsDeathTest, AnExceptionThatLeavesATaskEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TaskThreads threads;
  EXPECT_DEATH(threads.Run([] { throw std::runtime_error("task failed"); }).wait(), "what\\(\\): +task failed");
}

}  // namespace
}  // namespace base
