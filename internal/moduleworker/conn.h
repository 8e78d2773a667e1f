// A byte connection as the worker's fronts see it: the relayed client stream, the TLS connection
// over it, or the connection that replays the bytes a route selection consumed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "moduleworker/runtime.h"

namespace moduleworker {

// The texts of a context's end and of a passed read deadline. The end of input is engineipc's
// kEndOfInput.
inline constexpr std::string_view kCanceled = "context canceled";
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";
inline constexpr std::string_view kTimeout = "i/o timeout";

// Why ctx is done: "context canceled" when its stop was requested, else "context deadline
// exceeded".
base::Error ContextError(const Context& ctx);
// A passed read deadline or a context that ran out of time.
bool IsTimeout(const base::Error& e);

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at most n bytes into p; returns at least one byte, or an error (the end of input, a
  // passed read deadline, the end of the stream's context, a failure of the transport).
  virtual base::Result<size_t> Read(char* p, size_t n) = 0;
  // Writes all of bytes towards the client.
  virtual base::Status Write(std::string_view bytes) = 0;
  // A read waiting or starting after `at` fails with "i/o timeout"; Clock::time_point::max()
  // means no deadline. A waiting read takes a changed deadline at once.
  virtual void SetReadDeadline(Clock::time_point at) = 0;
  virtual void Close() = 0;
  virtual std::string RemoteAddr() const = 0;
};

}  // namespace moduleworker
