// The Redis decoy: an unprotected Redis 6.2 cache on TCP port 6379. It answers a fixed subset
// of commands over a session-local keyspace, refuses the dangerous administration commands, and
// reports sign-ins, data access and the known attack patterns as events. Nothing leaves the
// session.
#pragma once

#include "sdk/abi.h"

namespace redis {

// Limits of one session and of one call.
inline constexpr size_t kMaxState = 65536;
inline constexpr size_t kMaxBuffered = 32768;
inline constexpr int64_t kMaxSessionCommands = 120;
inline constexpr int kMaxCallCommands = 24;
inline constexpr size_t kMaxCallOutput = 60000;

// One engine call.
sdk::Output Step(const sdk::Input& in);

}  // namespace redis
