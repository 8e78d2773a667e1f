// The dashboard's client of the service API: HTTP/1.1 over the private service socket, every
// connection dialled with core::DialIPC (which checks that the socket belongs to this account),
// one connection per request. Replies are read whole (bounded) or, for the proxy, chunk by chunk
// as they arrive.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/json.h"

namespace dashboard {

namespace asio = boost::asio;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct ServiceRequest {
  std::string method = "GET";
  std::string target;  // path and query, sent unchanged
  Headers headers;     // sent as given; Host is always "service"
  std::string body;
  // The whole exchange, connecting included; zero: no limit once the reply headers are in.
  std::chrono::milliseconds timeout{0};
  // How long the reply headers may take; zero: the client's own limit.
  std::chrono::milliseconds header_timeout{0};
  size_t limit = 2 << 20;  // reply body bytes kept by Send
};

struct ServiceReply {
  int status = 0;
  Headers headers;
  std::string body;
  bool truncated = false;  // the body was longer than the request's limit

  std::string Header(std::string_view name) const;
};

// One open exchange whose reply headers have arrived; the body follows through Next.
class ServiceExchange {
 public:
  virtual ~ServiceExchange() = default;
  virtual int Status() const = 0;
  virtual const Headers& ReplyHeaders() const = 0;
  // The next piece of the body as soon as some bytes are there; nullopt at its end.
  virtual asio::awaitable<base::Result<std::optional<std::string>>> Next() = 0;
};

class ServiceClient {
 public:
  // header_timeout: how long reply headers may take unless a request says otherwise.
  explicit ServiceClient(std::string data_dir, std::chrono::milliseconds header_timeout = std::chrono::seconds(10));

  // Sends the request and reads the reply headers on the caller's executor.
  asio::awaitable<base::Result<std::unique_ptr<ServiceExchange>>> Open(ServiceRequest req) const;
  // Sends the request and reads the whole reply, at most req.limit body bytes of it.
  asio::awaitable<base::Result<ServiceReply>> Send(ServiceRequest req) const;
  // Send for callers outside the server's tasks: blocks on a private event loop.
  base::Result<ServiceReply> SendNow(ServiceRequest req) const;

  // True when a connection to the service socket opens within timeout (it is closed at once).
  bool SocketActive(std::chrono::milliseconds timeout) const;

  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  std::chrono::milliseconds header_timeout_;
};

// The status reply: GET /api/v1/status with a 2 s deadline, a 200 reply of at most 2 MiB decoded
// as a JSON object; any other status gives "background service unavailable".
base::Result<base::json::Value> StatusFromReply(base::Result<ServiceReply> reply);
ServiceRequest StatusRequest();

}  // namespace dashboard
