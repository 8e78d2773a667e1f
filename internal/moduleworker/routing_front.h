// The routing front of a shared port: several decoys share one TCP or TLS listener, and the
// worker picks the one that answers from the client's first bytes, by HTTP request path or by
// leading byte prefixes. Only the chosen route's engine is ever compiled.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engineipc/routing.h"
#include "moduleworker/conn.h"
#include "moduleworker/outcome.h"
#include "moduleworker/stream.h"

namespace moduleworker {

// The connection after a selection: it replays the bytes the selection consumed, then reads the
// connection underneath. Everything else passes straight through.
class BufferedRouteConn final : public Conn {
 public:
  BufferedRouteConn(Conn& conn, std::string pending) : conn_(conn), pending_(std::move(pending)) {}
  base::Result<size_t> Read(char* p, size_t n) override;
  base::Status Write(std::string_view bytes) override { return conn_.Write(bytes); }
  void SetReadDeadline(Clock::time_point at) override { conn_.SetReadDeadline(at); }
  void Close() override { conn_.Close(); }
  std::string RemoteAddr() const override { return conn_.RemoteAddr(); }

 private:
  Conn& conn_;
  std::string pending_;
};

struct RouteMatch {
  int index = -1;  // into the joined route list; -1 for none
  bool decided = false;
};

// Decides from the bytes so far, in the mode of the first route. Its error texts stay inside
// the worker.
base::Result<RouteMatch> MatchRoute(const std::vector<engineipc::Route>& joined, std::string_view bytes, bool ended);

struct RouteSelection {
  size_t index = 0;  // into routes
  std::unique_ptr<BufferedRouteConn> conn;
};

// Reads the client's first bytes (at most 4096, within 2 seconds) and chooses a route. A
// client-caused outcome is a routing end with the bytes read; transport failures are errors.
std::expected<RouteSelection, SessionFailure> SelectRoute(Conn& conn, const std::vector<engineipc::Route>& routes,
                                                          const std::vector<engineipc::Route>& blocked);

// Waits at most 6 seconds for the service's admit of the chosen route; returns the admit.
base::Result<engineipc::Request> RouteAdmission(StreamConn& stream, size_t chosen);

}  // namespace moduleworker
