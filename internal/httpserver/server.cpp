#include <sys/socket.h>

#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "httpserver/httpserver.h"

namespace httpserver {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;
constexpr auto kTuple = asio::as_tuple(use_awaitable);

// The standard reason phrase of a status, "Status" for one the standard does not name.
std::string_view ReasonOf(int status) {
  const beast::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  return reason == "<unknown-status>" ? std::string_view("Status") : std::string_view(reason.data(), reason.size());
}

std::string HTTPDate() {
  const time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A read that ended because the client left, went quiet or the server closed: nobody to answer.
// Any other error is a malformed request, answered 400.
bool ClientGone(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset;
}

constexpr char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// --- Request ---

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return "";
}

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? "" : it->second;
}

std::vector<std::string> Request::QueryValues(std::string_view key) const {
  std::vector<std::string> out;
  for (const std::string& pair : base::Split(raw_query, '&')) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string k, v;
    if (!PercentDecode(pair.substr(0, eq), k, true)) continue;
    if (k != key) continue;
    if (eq != std::string::npos && !PercentDecode(pair.substr(eq + 1), v, true)) continue;
    out.push_back(std::move(v));
  }
  return out;
}

std::string Request::QueryValue(std::string_view key) const {
  auto v = QueryValues(key);
  return v.empty() ? "" : v.front();
}

// --- Response ---

void Response::SetHeader(std::string_view name, std::string value) {
  std::erase_if(headers_, [&](const auto& h) { return IEquals(h.first, name); });
  headers_.emplace_back(std::string(name), std::move(value));
}

bool Response::HasHeader(std::string_view name) const {
  for (const auto& h : headers_) {
    if (IEquals(h.first, name)) return true;
  }
  return false;
}

std::string Response::HeaderBlock(bool chunked, size_t length, bool close) const {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, ReasonOf(status_));
  for (const auto& [k, v] : headers_) {
    // Header values never carry line breaks onto the wire.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!HasHeader("Date")) out += "Date: " + HTTPDate() + "\r\n";
  const bool bodiless = status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200);
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (!bodiless) {
    out += fmt::format("Content-Length: {}\r\n", length);
  }
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

asio::awaitable<bool> Response::Flush() {
  if (gone_) co_return false;
  std::string out;
  if (!streaming_) {
    streaming_ = true;
    out = HeaderBlock(/*chunked=*/!head_, 0, false);
  }
  if (!buffer_.empty() && !head_) {
    out += fmt::format("{:x}\r\n", buffer_.size());
    out += buffer_;
    out += "\r\n";
  }
  buffer_.clear();
  if (out.empty()) co_return true;
  if (!co_await sink_(std::move(out))) gone_ = true;
  co_return !gone_;
}

asio::awaitable<bool> Response::Finish(bool close) {
  if (gone_) co_return false;
  if (streaming_) {
    if (!co_await Flush()) co_return false;
    if (head_) co_return true;
    co_return co_await sink_("0\r\n\r\n");
  }
  std::string out = HeaderBlock(false, buffer_.size(), close);
  if (!head_) out += buffer_;
  buffer_.clear();
  co_return co_await sink_(std::move(out));
}

// --- Server ---

namespace {

struct Connection {
  explicit Connection(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
  virtual ~Connection() = default;
  virtual void CloseSocket() = 0;

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  Response* current = nullptr;  // the reply in progress, touched only on strand
};

// A plain connection over a Unix or TCP socket.
template <class P>
struct StreamConnection : Connection {
  using Protocol = P;
  using Stream = beast::basic_stream<Protocol, asio::any_io_executor>;
  using Socket = typename Protocol::socket;
  static constexpr bool kTLS = false;
  StreamConnection(typename Protocol::socket sock, const std::shared_ptr<asio::ssl::context>&)
      : Connection(sock.get_executor()), stream(std::move(sock)) {}
  Stream& Lowest() { return stream; }
  asio::awaitable<bool> Handshake() { co_return true; }
  void CloseSocket() override {
    beast::error_code ec;
    stream.socket().shutdown(Socket::shutdown_both, ec);
    stream.socket().close(ec);
  }
  Stream stream;
};

// A TLS connection over TCP; the handshake comes before the first request.
struct TLSConnection : Connection {
  using Protocol = asio::ip::tcp;
  using Lower = beast::basic_stream<asio::ip::tcp, asio::any_io_executor>;
  using Stream = beast::ssl_stream<Lower>;
  static constexpr bool kTLS = true;
  TLSConnection(asio::ip::tcp::socket sock, const std::shared_ptr<asio::ssl::context>& ctx)
      : Connection(sock.get_executor()), context(ctx), stream(Lower(std::move(sock)), *ctx) {}
  Lower& Lowest() { return beast::get_lowest_layer(stream); }
  asio::awaitable<bool> Handshake() {
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    co_return !ec;
  }
  void CloseSocket() override {
    beast::error_code ec;
    Lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    Lowest().socket().close(ec);
  }
  std::shared_ptr<asio::ssl::context> context;  // outlives the stream that uses it
  Stream stream;
};

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  asio::any_io_executor executor;
  Handler handler;
  Options options;

  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  size_t active = 0;
  uint64_t next_id = 0;
  std::map<uint64_t, std::shared_ptr<Connection>> connections;
  // One per acceptor: closes it on its executor and tells when that happened.
  std::vector<std::function<std::future<void>()>> closers;

  template <class Conn>
  asio::awaitable<void> Accept(std::shared_ptr<asio::basic_socket_acceptor<typename Conn::Protocol>> acceptor,
                               std::shared_ptr<asio::ssl::context> tls);
  template <class Conn>
  asio::awaitable<void> Serve(std::shared_ptr<Conn> conn, uint64_t id);
  void Forget(uint64_t id) {
    std::lock_guard lock(mu);
    connections.erase(id);
    cv.notify_all();
  }
};

template <class Conn>
asio::awaitable<void> Server::State::Accept(std::shared_ptr<asio::basic_socket_acceptor<typename Conn::Protocol>> acceptor,
                                            std::shared_ptr<asio::ssl::context> tls) {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(asio::make_strand(executor), kTuple);
    {
      std::lock_guard lock(mu);
      if (closing) co_return;
    }
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      // Out of descriptors and similar passing trouble: pause instead of spinning.
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    auto conn = std::make_shared<Conn>(std::move(sock), tls);
    uint64_t id;
    {
      std::lock_guard lock(mu);
      if (closing) co_return;
      id = next_id++;
      connections[id] = conn;
    }
    asio::co_spawn(conn->strand, Serve<Conn>(conn, id),
                   asio::bind_cancellation_slot(conn->signal.slot(), asio::detached));
  }
}

template <class Conn>
asio::awaitable<void> Server::State::Serve(std::shared_ptr<Conn> conn, uint64_t id) {
  auto self = shared_from_this();
  struct Done {
    State* st;
    uint64_t id;
    ~Done() { st->Forget(id); }
  } done{this, id};

  beast::flat_buffer buffer;
  bool first = true;
  std::string remote;
  if constexpr (std::is_same_v<typename Conn::Protocol, asio::ip::tcp>) {
    beast::error_code ec;
    const auto ep = conn->Lowest().socket().remote_endpoint(ec);
    if (!ec) {
      remote = ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                    : fmt::format("{}:{}", ep.address().to_string(), ep.port());
    }
  }
  auto sink = [conn](std::string data) -> asio::awaitable<bool> {
    conn->Lowest().expires_never();
    auto [ec, n] = co_await asio::async_write(conn->stream, asio::buffer(data), kTuple);
    co_return !ec;
  };

  if constexpr (Conn::kTLS) {
    conn->Lowest().expires_after(options.read_header_timeout);
    if (!co_await conn->Handshake()) {
      conn->CloseSocket();
      co_return;
    }
  }
  for (;;) {
    http::request_parser<http::empty_body> header_parser;
    header_parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
    // The body limit is the handler's to report; the header phase takes any declared length.
    header_parser.body_limit(boost::none);
    conn->Lowest().expires_after(first ? options.read_header_timeout : options.idle_timeout);
    auto [ec, n] = co_await http::async_read_header(conn->stream, buffer, header_parser, kTuple);
    if (ec) {
      if (ec == http::error::header_limit) {
        (void)co_await sink("HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      } else if (!ClientGone(ec)) {
        (void)co_await sink(kBadRequest);
      }
      conn->CloseSocket();
      co_return;
    }
    first = false;
    {
      std::lock_guard lock(mu);
      if (closing) {
        conn->CloseSocket();
        co_return;
      }
      ++active;
    }
    struct Active {
      State* st;
      ~Active() {
        std::lock_guard lock(st->mu);
        --st->active;
        st->cv.notify_all();
      }
    } active_guard{this};

    http::request_parser<http::string_body> parser(std::move(header_parser));
    parser.body_limit(options.max_body_bytes);
    Request req;
    const auto declared = parser.content_length();
    if (declared && *declared > options.max_body_bytes) {
      req.body_too_large = true;
    } else if (!parser.is_done()) {
      conn->Lowest().expires_after(options.body_timeout);
      auto [bec, bn] = co_await http::async_read(conn->stream, buffer, parser, kTuple);
      if (bec == http::error::body_limit) {
        req.body_too_large = true;
      } else if (bec) {
        if (!ClientGone(bec)) (void)co_await sink(kBadRequest);
        conn->CloseSocket();
        co_return;
      }
    }
    conn->Lowest().expires_never();
    auto& msg = parser.get();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    const size_t q = req.target.find('?');
    if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
    const std::string raw_path = req.target.substr(0, q);
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (!req.body_too_large) req.body = std::move(msg.body());
    req.remote_address = remote;
    req.tls = Conn::kTLS;
    const bool keep_alive = msg.keep_alive() && !req.body_too_large;

    Response res(sink, req.method == "HEAD");
    if (!PercentDecode(raw_path, req.path, false) || req.path.empty() || req.path[0] != '/') {
      res.SetStatus(400);
      res.SetHeader("Content-Type", "text/plain; charset=utf-8");
      res.Write("400 Bad Request\n");
    } else {
      conn->current = &res;
      co_await handler(req, res);
      conn->current = nullptr;
    }
    bool closing_now;
    {
      std::lock_guard lock(mu);
      closing_now = closing;
    }
    const bool close = !keep_alive || closing_now;
    const bool sent = co_await res.Finish(close);
    if (!sent || close) {
      conn->CloseSocket();
      co_return;
    }
  }
}

Server::Server(asio::any_io_executor executor, Handler handler, Options options)
    : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  state_->handler = std::move(handler);
  state_->options = options;
}

Server::~Server() { Close(); }

namespace {

template <class Conn>
base::Status Adopt(const std::shared_ptr<Server::State>& st, base::Fd listener, typename Conn::Protocol proto,
                   std::shared_ptr<asio::ssl::context> tls) {
  using Acceptor = asio::basic_socket_acceptor<typename Conn::Protocol>;
  auto acceptor = std::make_shared<Acceptor>(asio::make_strand(st->executor));
  beast::error_code ec;
  acceptor->assign(proto, listener.get(), ec);
  if (ec) return base::Fail("serve: " + ec.message());
  listener.release();
  {
    std::lock_guard lock(st->mu);
    if (st->closing) return base::Fail("serve: server closed");
    st->closers.push_back([acceptor] {
      auto closed = std::make_shared<std::promise<void>>();
      auto future = closed->get_future();
      asio::post(acceptor->get_executor(), [acceptor, closed] {
        beast::error_code ignored;
        acceptor->close(ignored);
        closed->set_value();
      });
      return future;
    });
  }
  asio::co_spawn(acceptor->get_executor(), st->Accept<Conn>(acceptor, std::move(tls)), asio::detached);
  return {};
}

base::Result<asio::ip::tcp> TCPFamily(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Fail(base::Error::Sys("serve", errno));
  }
  return addr.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
}

}  // namespace

base::Status Server::ServeUnix(base::Fd listener) {
  using Conn = StreamConnection<asio::local::stream_protocol>;
  return Adopt<Conn>(state_, std::move(listener), asio::local::stream_protocol(), nullptr);
}

base::Status Server::ServeTCP(base::Fd listener) {
  auto proto = TCPFamily(listener.get());
  if (!proto) return std::unexpected(proto.error());
  return Adopt<StreamConnection<asio::ip::tcp>>(state_, std::move(listener), *proto, nullptr);
}

base::Status Server::ServeTLS(base::Fd listener, std::shared_ptr<asio::ssl::context> tls) {
  if (!tls) return base::Fail("serve: no TLS context");
  auto proto = TCPFamily(listener.get());
  if (!proto) return std::unexpected(proto.error());
  return Adopt<TLSConnection>(state_, std::move(listener), *proto, std::move(tls));
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  auto st = state_;
  std::vector<std::shared_ptr<Connection>> conns;
  std::vector<std::future<void>> closed;
  {
    std::lock_guard lock(st->mu);
    if (!st->closing) {
      st->closing = true;
      for (auto& close : st->closers) closed.push_back(close());
    }
    for (auto& [id, c] : st->connections) conns.push_back(c);
  }
  // The listening sockets are gone when Shutdown returns, so that the address can be bound again.
  for (auto& f : closed) f.wait_for(std::chrono::seconds(2));
  // Streams and idle connections end at once; plain requests get the grace period.
  auto cancel = [](const std::shared_ptr<Connection>& c, bool only_idle_or_streaming) {
    asio::post(c->strand, [c, only_idle_or_streaming] {
      if (only_idle_or_streaming && c->current && !c->current->Streaming()) return;
      c->signal.emit(asio::cancellation_type::terminal);
      c->CloseSocket();
    });
  };
  for (auto& c : conns) cancel(c, true);
  std::unique_lock lock(st->mu);
  st->cv.wait_for(lock, grace, [&] { return st->active == 0; });
  conns.clear();
  for (auto& [id, c] : st->connections) conns.push_back(c);
  lock.unlock();
  for (auto& c : conns) cancel(c, false);
  conns.clear();
  lock.lock();
  // Handlers see the cancellation at their next wait; one that blocks is waited for, within reason.
  st->cv.wait_for(lock, std::chrono::seconds(10), [&] { return st->connections.empty(); });
}

size_t Server::ActiveRequests() const {
  std::lock_guard lock(state_->mu);
  return state_->active;
}

bool PercentDecode(std::string_view in, std::string& out, bool plus_as_space) {
  std::string r;
  r.reserve(in.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      const int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      r += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && plus_as_space) {
      r += ' ';
    } else {
      r += c;
    }
  }
  out = std::move(r);
  return true;
}

}  // namespace httpserver
