// One relayed session: its transport front, the route selection of a shared port, and the
// engine interaction loop that turns engine output into replies.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engineipc/messages.h"
#include "moduleworker/emitter.h"
#include "moduleworker/engine_call.h"
#include "moduleworker/outcome.h"

namespace moduleworker {

// The engines of a shared port's routes, of which only the chosen one is ever built.
class RouteEngines {
 public:
  RouteEngines(const Context& session, std::vector<std::string> artifacts, const engineipc::Limits& limits)
      : session_(session), artifacts_(std::move(artifacts)), limits_(limits) {}
  size_t Count() const { return count_; }
  // Builds every engine now, ahead of the session, so that Build only picks one.
  base::Status BuildAll();
  // Builds engine i (0 <= i < count), or picks it when BuildAll built them, and drops every
  // artifact and every other engine; any other index, or a second build, fails with "invalid
  // selected engine".
  base::Result<EngineCall*> Build(size_t i);
  // Gives back the zero pages of every engine built (ReleaseZeroPages): the bytes given back.
  uint64_t ReleaseZeroPages();

 private:
  Context session_;
  std::vector<std::string> artifacts_;
  size_t count_ = artifacts_.size();
  engineipc::Limits limits_;
  bool used_ = false;
  std::vector<std::unique_ptr<EngineCall>> built_;
  std::unique_ptr<EngineCall> engine_;
};

// Serves the session on the input pipe (already non-blocking). call is the plain engine; on a
// shared port it is null and routes is given. Returns normally when the engine closed the
// session.
SessionResult ServeWithRoutes(const Context& session, int input, Emitter& out, EngineCall* call, RouteEngines* routes,
                              const engineipc::Session& s);

}  // namespace moduleworker
