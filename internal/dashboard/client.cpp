#include "dashboard/client.h"

#include <algorithm>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/random.h"
#include "base/strings.h"
#include "core/ipc/ipc.h"

namespace dashboard {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using Stream = beast::basic_stream<asio::local::stream_protocol, asio::any_io_executor>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kChunk = 64 << 10;
constexpr std::chrono::milliseconds kDialLimit{2000};

bool IEquals(std::string_view a, std::string_view b) { return base::ToLower(a) == base::ToLower(b); }

std::string BeastError(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return "i/o timeout";
  return base::ToLower(ec.message());
}

// A request body may carry a password (an account's setup or a sign-in): each holder wipes it
// when the exchange is done with it.
struct BodyWipe {
  std::string& body;
  ~BodyWipe() { base::Wipe(body); }
};

class Exchange final : public ServiceExchange {
 public:
  Exchange(Stream stream, std::optional<Clock::time_point> deadline)
      : stream_(std::move(stream)), deadline_(deadline) {}

  asio::awaitable<base::Status> Start(ServiceRequest& req, Clock::time_point header_deadline) {
    http::request<http::string_body> msg;
    const BodyWipe wipe{msg.body()};
    const http::verb verb = http::string_to_verb(req.method);
    if (verb == http::verb::unknown) {
      msg.method_string(req.method);
    } else {
      msg.method(verb);
    }
    msg.target(req.target);
    msg.version(11);
    msg.set(http::field::host, "service");
    for (const auto& [name, value] : req.headers) {
      if (IEquals(name, "host")) continue;
      msg.insert(name, value);
    }
    msg.body() = std::move(req.body);
    if (!msg.body().empty() || (verb != http::verb::get && verb != http::verb::head)) msg.prepare_payload();
    parser_.body_limit(boost::none);
    if (verb == http::verb::head) parser_.skip(true);

    stream_.expires_at(deadline_ ? std::min(*deadline_, header_deadline) : header_deadline);
    if (auto [ec, n] = co_await http::async_write(stream_, msg, kTuple); ec) {
      co_return base::Fail("write: " + BeastError(ec));
    }
    if (auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser_, kTuple); ec) {
      co_return base::Fail("read: " + BeastError(ec));
    }
    for (const auto& f : parser_.get()) headers_.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (deadline_) {
      stream_.expires_at(*deadline_);
    } else {
      stream_.expires_never();
    }
    co_return base::Status{};
  }

  int Status() const override { return static_cast<int>(parser_.get().result_int()); }
  const Headers& ReplyHeaders() const override { return headers_; }

  asio::awaitable<base::Result<std::optional<std::string>>> Next() override {
    std::string out;
    while (out.empty()) {
      if (parser_.is_done()) co_return std::optional<std::string>();
      char buf[kChunk];
      parser_.get().body().data = buf;
      parser_.get().body().size = sizeof buf;
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, kTuple);
      if (ec == http::error::need_buffer) ec = {};
      // A reply without a length ends with the connection.
      if (ec == http::error::end_of_stream && parser_.is_done()) ec = {};
      if (ec) co_return base::Fail("read: " + BeastError(ec));
      out.append(buf, sizeof buf - parser_.get().body().size);
    }
    co_return std::optional<std::string>(std::move(out));
  }

 private:
  Stream stream_;
  std::optional<Clock::time_point> deadline_;
  beast::flat_buffer buffer_;
  http::response_parser<http::buffer_body> parser_;
  Headers headers_;
};

}  // namespace

std::string ServiceReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return "";
}

ServiceClient::ServiceClient(std::string data_dir, std::chrono::milliseconds header_timeout)
    : dir_(std::move(data_dir)), header_timeout_(header_timeout) {}

asio::awaitable<base::Result<std::unique_ptr<ServiceExchange>>> ServiceClient::Open(ServiceRequest req) const {
  const BodyWipe wipe{req.body};
  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (req.timeout.count() > 0) deadline = start + req.timeout;
  const auto header_deadline = start + (req.header_timeout.count() > 0 ? req.header_timeout : header_timeout_);
  // Connecting to a local socket is immediate unless its backlog is full; it gets a bounded
  // share of the time.
  const auto dial_limit = std::min(kDialLimit, req.timeout.count() > 0 ? req.timeout : kDialLimit);
  auto fd = core::DialIPC(dir_, dial_limit);
  if (!fd) co_return std::unexpected(fd.error());
  auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket socket(executor);
  beast::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd->get(), ec);
  if (ec) co_return base::Fail("dial: " + BeastError(ec));
  fd->release();
  auto exchange = std::make_unique<Exchange>(Stream(std::move(socket)), deadline);
  auto started = co_await exchange->Start(req, header_deadline);
  if (!started) co_return std::unexpected(started.error());
  co_return std::unique_ptr<ServiceExchange>(std::move(exchange));
}

asio::awaitable<base::Result<ServiceReply>> ServiceClient::Send(ServiceRequest req) const {
  const size_t limit = req.limit;
  auto exchange = co_await Open(std::move(req));
  if (!exchange) co_return std::unexpected(exchange.error());
  ServiceReply reply;
  reply.status = (*exchange)->Status();
  reply.headers = (*exchange)->ReplyHeaders();
  for (;;) {
    auto piece = co_await (*exchange)->Next();
    if (!piece) co_return std::unexpected(piece.error());
    if (!*piece) break;
    const size_t room = limit - reply.body.size();
    if ((*piece)->size() > room) {
      reply.body.append(**piece, 0, room);
      reply.truncated = true;
      break;
    }
    reply.body += **piece;
  }
  co_return reply;
}

base::Result<ServiceReply> ServiceClient::SendNow(ServiceRequest req) const {
  asio::io_context io;
  base::Result<ServiceReply> out = base::Fail("service request did not finish");
  asio::co_spawn(io, Send(std::move(req)), [&out](std::exception_ptr e, base::Result<ServiceReply> r) {
    if (!e) out = std::move(r);
  });
  io.run();
  return out;
}

bool ServiceClient::SocketActive(std::chrono::milliseconds timeout) const {
  return core::DialIPC(dir_, timeout).has_value();
}

ServiceRequest StatusRequest() {
  ServiceRequest req;
  req.target = "/api/v1/status";
  req.timeout = std::chrono::seconds(2);
  req.limit = 2 << 20;
  return req;
}

base::Result<base::json::Value> StatusFromReply(base::Result<ServiceReply> reply) {
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return base::Fail("background service unavailable");
  if (reply->truncated) return base::Fail("status reply exceeds limit");
  auto v = base::json::Parse(reply->body);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return base::Fail("status reply is not an object");
  return std::move(*v);
}

}  // namespace dashboard
