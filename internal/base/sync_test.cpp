#include "base/sync.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace base
