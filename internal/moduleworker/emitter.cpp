#include "moduleworker/emitter.h"

#include <algorithm>
#include <utility>

#include "engineipc/validate.h"

namespace moduleworker {

Emitter::Emitter(int output, engineipc::WaitReady wait, const engineipc::Limits& limits)
    : output_(output), wait_(std::move(wait)), limits_(limits) {}

base::Status Emitter::SendLocked(const engineipc::Reply& reply) {
  return engineipc::SendJSON(output_, base::json::Encode(reply), wait_);
}

base::Status Emitter::Send(const engineipc::Reply& reply) {
  std::lock_guard lock(mu_);
  return SendLocked(reply);
}

base::Status Emitter::Emit(const sdk::Event& event) {
  VS_TRY(engineipc::ValidateEvent(event));
  std::lock_guard lock(mu_);
  if (++events_ > limits_.maxEvents) return base::Fail("module event limit reached");
  engineipc::Reply reply;
  reply.kind = engineipc::kReplyEvent;
  reply.event = event;
  return SendLocked(reply);
}

base::Status Emitter::Write(std::string_view bytes, size_t* sent) {
  if (sent) *sent = 0;
  std::lock_guard lock(mu_);
  if (bytes_ + bytes.size() > static_cast<uint64_t>(limits_.outputKiB) * 1024) {
    return base::Fail("module response byte limit reached");
  }
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = std::min(engineipc::kMaxDataChunk, bytes.size() - at);
    engineipc::Reply reply;
    reply.kind = engineipc::kReplyData;
    reply.data = sdk::Bytes(bytes.substr(at, n));
    VS_TRY(SendLocked(reply));
    at += n;
    bytes_ += n;
    if (sent) *sent = at;
  }
  return {};
}

}  // namespace moduleworker
