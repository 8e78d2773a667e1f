// The helper's side of binding.sock: one connection carries the caller's proof of identity,
// one request line and one reply, which is a short text or a bound socket passed as a
// descriptor. The helper closes the connection after the reply; replies carry no line end.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/file.h"
#include "binder/binder.h"

namespace binder {

// Authentication and the reply to it must be done within this time of the accept.
inline constexpr std::chrono::seconds kAuthenticationTime{8};
// The request line must arrive, and the reply be sent, within this time after authentication.
inline constexpr std::chrono::seconds kRequestTime{3};
// The longest request line, its line end included.
inline constexpr size_t kMaxRequest = 128;
// An approved executable must be smaller than this.
inline constexpr size_t kMaxExecutable = 128 << 20;

// Serves one connection to its end and closes it. A caller that fails authentication gets
// "error:unauthorized"; then the request: "check" gets "ready", an entry of the policy's
// addresses "ok" with the bound socket (or "error:address-in-use"), anything else
// "error:policy-denied". An incomplete, oversized or late line, and a bind failure of any other
// kind, end the connection without a reply.
void ServeConnection(base::Fd conn, const BindPolicy& policy);

// Nothing when the process at the other end of conn runs as the policy's account from the
// approved executable file, unchanged; else the reason, which is never sent nor printed.
base::Status Authenticate(int conn, const BindPolicy& policy);

// The reply to a caller that failed authentication.
std::string IdentityErrorReply(const base::Error& err);

}  // namespace binder
