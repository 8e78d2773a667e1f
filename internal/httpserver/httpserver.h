// An HTTP/1.1 server on Boost.Asio and Beast for the local API and the dashboard: a route table
// with method and path patterns, bounded headers and bodies, read-header and idle time-outs, plain
// or TLS listeners, and streamed replies (event streams, exports, relays). Handlers are coroutines; every request runs
// as a task of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/error.h"
#include "base/file.h"
#include "base/json.h"

namespace httpserver {

namespace asio = boost::asio;

struct Request {
  std::string method;     // as sent, for example "GET"
  std::string target;     // the request target as sent
  std::string path;       // the target's path, percent-decoded
  std::string raw_query;  // after "?", undecoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;            // at most the server's body limit
  bool body_too_large = false;  // the body passed the limit; the connection closes after the reply
  std::string remote_address;  // "address:port" for TCP, empty for Unix sockets
  bool tls = false;            // the request came over TLS
  std::map<std::string, std::string, std::less<>> path_values;  // {name} segments of the matched route

  // The first value of a header (names compare without regard to case), or "".
  std::string Header(std::string_view name) const;
  std::string PathValue(std::string_view name) const;
  // Decoded values of a query parameter, in order.
  std::vector<std::string> QueryValues(std::string_view key) const;
  std::string QueryValue(std::string_view key) const;  // the first, or ""
};

class Response {
 public:
  using Sink = std::function<asio::awaitable<bool>(std::string)>;
  explicit Response(Sink sink, bool head) : sink_(std::move(sink)), head_(head) {}

  void SetStatus(int status) { status_ = status; }
  int Status() const { return status_; }
  // Replaces every header of that name.
  void SetHeader(std::string_view name, std::string value);
  void AddHeader(std::string name, std::string value) { headers_.emplace_back(std::move(name), std::move(value)); }
  bool HasHeader(std::string_view name) const;
  // Buffers body bytes; they go out with the reply, or at the next Flush().
  void Write(std::string_view data) { buffer_.append(data); }

  // Sends the status line and headers (once, with chunked framing) and every buffered byte.
  // False once the client is gone; further writes are dropped.
  asio::awaitable<bool> Flush();
  bool Streaming() const { return streaming_; }

  // Called by the server when the handler returns: sends the whole reply, or ends the stream.
  asio::awaitable<bool> Finish(bool close);

 private:
  std::string HeaderBlock(bool chunked, size_t length, bool close) const;

  Sink sink_;
  bool head_;
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string buffer_;
  bool streaming_ = false;
  bool gone_ = false;
};

using Handler = std::function<asio::awaitable<void>(Request&, Response&)>;

// Patterns are "[METHOD ]/path", where a segment "{name}" takes one path segment, a last segment
// "{name...}" takes the rest, and a pattern ending in "/" takes the whole subtree. The most
// specific matching pattern wins; a GET pattern also takes HEAD. A path that no pattern matches
// gets 404; a matched path whose patterns take other methods gets 405 with an Allow header.
class Router {
 public:
  void Handle(std::string_view pattern, Handler handler);
  asio::awaitable<void> operator()(Request& req, Response& res) const;
  size_t size() const { return routes_.size(); }

 private:
  struct Segment {
    enum Kind { kLiteral, kParam, kRest } kind;
    std::string text;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    bool subtree = false;
    Handler handler;
  };
  bool Match(const Route& r, const std::vector<std::string>& parts, bool trailing_slash,
             std::map<std::string, std::string, std::less<>>* values) const;
  static int Compare(const Route& a, const Route& b);

  std::vector<Route> routes_;
};

struct Options {
  std::chrono::milliseconds read_header_timeout{5000};
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds body_timeout{60000};
  size_t max_header_bytes = 16384;
  size_t max_body_bytes = 1 << 20;
};

class Server {
 public:
  Server(asio::any_io_executor executor, Handler handler, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves connections from a listening Unix or TCP socket until Close() or Shutdown(). The
  // descriptor is adopted.
  base::Status ServeUnix(base::Fd listener);
  base::Status ServeTCP(base::Fd listener);
  // The same over TLS with the given context; the handshake must end within the read-header
  // time-out.
  base::Status ServeTLS(base::Fd listener, std::shared_ptr<asio::ssl::context> tls);

  // Stops accepting (the listening sockets are closed when it returns), lets requests in progress
  // run to their end for at most grace (long-lived streams are cancelled at once), then closes
  // every connection. Safe from any thread but the server's own tasks, whose end it waits for.
  void Shutdown(std::chrono::milliseconds grace);
  // Stops accepting and closes every connection at once.
  void Close() { Shutdown(std::chrono::milliseconds(0)); }

  size_t ActiveRequests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A JSON reply with Cache-Control "no-store" and a final line feed.
void WriteJson(Response& res, int status, const base::json::Value& value);
// A failure reply: {"error": message}.
void WriteError(Response& res, int status, const std::string& message);

// Percent-decoding; false on a malformed escape.
bool PercentDecode(std::string_view in, std::string& out, bool plus_as_space);

}  // namespace httpserver
