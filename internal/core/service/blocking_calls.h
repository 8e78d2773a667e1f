// Calls that hold a thread for long (a bcrypt check takes a quarter of a second and more), run on
// threads of their own so that the threads serving the API stay free for other requests. At most
// `threads` calls run at once and at most `waiting` wait for a thread, each for at most `wait`;
// a call beyond those bounds is not run, and its caller learns so at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core {

class BlockingCalls {
 public:
  BlockingCalls(size_t threads, size_t waiting, std::chrono::milliseconds wait);
  ~BlockingCalls() { Close(); }
  BlockingCalls(const BlockingCalls&) = delete;
  BlockingCalls& operator=(const BlockingCalls&) = delete;

  // Runs call on one of the threads and resumes the caller on its own executor with the result;
  // nothing when the call was not run: `waiting` calls waited already, it waited longer than
  // `wait` for a thread, or Close came first.
  template <class R>
  boost::asio::awaitable<std::optional<R>> Run(std::function<R()> call);

  // Turns away every waiting call, lets the running ones end and ends the threads; later calls
  // are turned away at once. The callers' executors must still run, to resume them.
  void Close();

 private:
  // Runs its call (true) or turns it away (false), then resumes its caller.
  using Job = std::move_only_function<void(bool run)>;
  struct Waiting {
    std::chrono::steady_clock::time_point since;
    Job job;
  };
  void Submit(Job job);
  void Serve();

  const size_t waiting_limit_;
  const std::chrono::milliseconds wait_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Waiting> waiting_;  // under mu_
  bool closed_ = false;          // under mu_
  std::vector<std::jthread> threads_;
};

template <class R>
boost::asio::awaitable<std::optional<R>> BlockingCalls::Run(std::function<R()> call) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<R>)>(
      [this](auto handler, std::function<R()> call) {
        Submit([handler = std::move(handler), call = std::move(call)](bool run) mutable {
          std::optional<R> result;
          if (run) result = call();
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(call));
}

}  // namespace core
