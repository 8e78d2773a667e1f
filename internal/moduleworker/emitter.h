// The single writer of the worker's replies on its output pipe. Once the ready reply is due,
// every reply goes through send, emit or write, under one lock, so that replies of several tasks
// never interleave and the session's output limits hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "engineipc/frame.h"
#include "engineipc/limits.h"
#include "engineipc/messages.h"
#include "sdk/event.h"

namespace moduleworker {

class Emitter {
 public:
  // limits are the boot's effective limits; wait serves the output descriptor.
  Emitter(int output, engineipc::WaitReady wait, const engineipc::Limits& limits);

  // One reply: "engine envelope exceeds limit" when its JSON is too long.
  base::Status Send(const engineipc::Reply& reply);

  // One event, valid per engineipc::ValidateEvent (else its error, and nothing is counted).
  // Every valid event counts; past maxEvents: "module event limit reached", and nothing is sent.
  base::Status Emit(const sdk::Event& event);

  // Client-bound bytes as "data" replies of at most 8192 bytes, in order. Past outputKiB in the
  // session: "module response byte limit reached", and nothing is sent. A failed reply reports
  // in `sent` the bytes that went out before it.
  base::Status Write(std::string_view bytes, size_t* sent = nullptr);

  const engineipc::Limits& Limits() const { return limits_; }

 private:
  base::Status SendLocked(const engineipc::Reply& reply);

  std::mutex mu_;
  const int output_;
  const engineipc::WaitReady wait_;
  const engineipc::Limits limits_;
  uint64_t bytes_ = 0;
  int64_t events_ = 0;
};

}  // namespace moduleworker
