#include "core/service/blocking_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Calls made from coroutines of an io_context of their own, as the API's routes make them.
class BlockingCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::jthread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    thread_.join();
  }
  // Starts a call of fn; its result arrives in the future.
  std::future<std::optional<int>> Call(BlockingCalls& calls, std::function<int()> fn) {
    auto result = std::make_shared<std::promise<std::optional<int>>>();
    auto future = result->get_future();
    asio::co_spawn(
        io_,
        [&calls, fn = std::move(fn), result]() -> asio::awaitable<void> {
          result->set_value(co_await calls.Run<int>(fn));
        },
        asio::detached);
    return future;
  }
  static bool Ready(const std::future<std::optional<int>>& f) { return f.wait_for(0s) == std::future_status::ready; }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::jthread thread_;
};

// A call that holds the one thread until the test lets it go.
struct HeldCall {
  std::latch started{1};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::function<int()> Fn() {
    return [this] {
      started.count_down();
      released.wait();
      return 1;
    };
  }
};

TEST_F(BlockingCallsTest, RunsWithinItsBoundsAndTurnsTheRestAwayAtOnce) {
  BlockingCalls calls(1, 1, 1h);
  HeldCall held;
  auto first = Call(calls, held.Fn());
  held.started.wait();
  auto second = Call(calls, [] { return 2; });
  std::atomic<bool> ran = false;
  auto third = Call(calls, [&] {
    ran = true;
    return 3;
  });
  EXPECT_EQ(third.get(), std::nullopt) << "one call waits already";
  EXPECT_FALSE(Ready(second));
  held.release.set_value();
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(second.get(), 2);
  EXPECT_FALSE(ran);
}

TEST_F(BlockingCallsTest, ACallThatWaitedTooLongIsNotRun) {
  BlockingCalls calls(1, 4, 20ms);
  HeldCall held;
  auto first = Call(calls, held.Fn());
  held.started.wait();
  std::atomic<bool> ran = false;
  auto late = Call(calls, [&] {
    ran = true;
    return 2;
  });
  std::this_thread::sleep_for(100ms);
  held.release.set_value();
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(late.get(), std::nullopt);
  EXPECT_FALSE(ran);
  EXPECT_EQ(Call(calls, [] { return 3; }).get(), 3);
}

// Close answers the waiting calls before the running one ends, lets that one end, and turns away
// every later call.
TEST_F(BlockingCallsTest, CloseTurnsAwayTheWaitingAndLetsTheRunningEnd) {
  BlockingCalls calls(1, 4, 1h);
  HeldCall held;
  auto first = Call(calls, held.Fn());
  held.started.wait();
  auto waiting = Call(calls, [] { return 2; });
  std::jthread closing([&] { calls.Close(); });
  EXPECT_EQ(waiting.get(), std::nullopt);
  EXPECT_FALSE(Ready(first));
  held.release.set_value();
  closing.join();
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(Call(calls, [] { return 3; }).get(), std::nullopt);
}

}  // namespace
}  // namespace core
