// The change-topic event stream: ": connected", then one "data:" line per topic and a keepalive
// every 20 seconds, until the client leaves or the service closes the stream.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/service/api.h"
#include "core/service/service.h"

namespace core {
namespace {

namespace asio = boost::asio;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

Awaitable EventsRoute(Service& s, Request&, Response& w) {
  using namespace asio::experimental::awaitable_operators;
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  auto executor = co_await asio::this_coro::executor;
  auto channel = s.Subscribe(executor);
  struct Unsubscribe {
    Service& s;
    std::shared_ptr<TopicChannel> ch;
    ~Unsubscribe() { s.Unsubscribe(ch); }
  } guard{s, channel};
  w.Write(": connected\n\n");
  if (!co_await w.Flush()) co_return;
  asio::steady_timer keepalive(executor);
  auto next = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    keepalive.expires_at(next);
    auto got = co_await (channel->async_receive(kTuple) || keepalive.async_wait(kTuple));
    if (got.index() == 0) {
      auto [ec, topic] = std::get<0>(got);
      if (ec) co_return;
      base::json::Value v = base::json::Value::object();
      v["type"] = topic;
      w.Write("data: " + base::json::Write(v) + "\n\n");
    } else {
      auto [ec] = std::get<1>(got);
      if (ec) co_return;
      w.Write(": keepalive\n\n");
      next += std::chrono::seconds(20);
    }
    if (!co_await w.Flush()) co_return;
  }
}

}  // namespace core
