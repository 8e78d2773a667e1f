// How a session ends when the engine did not close it: a routing end, the client-caused outcome
// of a shared port's selection or of a TLS handshake that the service records as a fixed event,
// or an error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/error.h"
#include "engineipc/messages.h"

namespace moduleworker {

struct SessionFailure {
  base::Error error;
  std::optional<engineipc::SessionEnd> end;  // set for a routing end
};
using SessionResult = std::expected<void, SessionFailure>;

inline std::unexpected<SessionFailure> Failed(base::Error e) { return std::unexpected(SessionFailure{std::move(e), {}}); }

// A routing end; its text is "shared-port input: " and the reason.
inline std::unexpected<SessionFailure> RoutingEnd(std::string reason, int64_t received) {
  base::Error e("shared-port input: " + reason);
  return std::unexpected(SessionFailure{std::move(e), engineipc::SessionEnd{std::move(reason), received}});
}

}  // namespace moduleworker
