// Per-module resource limits of a decoy engine. The service checks them before it starts a
// worker, the worker again at boot, and the dashboard when settings are saved.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/json.h"

namespace engineipc {

// Every field is omitted from JSON and YAML when zero, and zero means the default.
struct Limits {
  int64_t memoryMiB = 0;       // MiB of engine linear memory: default 64, allowed 16-64
  int64_t callTimeoutMs = 0;   // milliseconds per engine call: 2000, 50-2000
  int64_t maxSessions = 0;     // concurrent sessions of one module: 4, 1-4
  int64_t sessionSeconds = 0;  // seconds a session or a worker may live: 120, 5-120
  int64_t inputKiB = 0;        // KiB of client bytes per session: 128, 16-1024
  int64_t outputKiB = 0;       // KiB of bytes sent to the client per session: 256, 16-1024
  int64_t maxEvents = 0;       // events per session: 128, 8-128

  template <class V>
  void Fields(V& v) {
    v("memoryMiB", memoryMiB, base::json::kOmitEmpty);
    v("callTimeoutMs", callTimeoutMs, base::json::kOmitEmpty);
    v("maxSessions", maxSessions, base::json::kOmitEmpty);
    v("sessionSeconds", sessionSeconds, base::json::kOmitEmpty);
    v("inputKiB", inputKiB, base::json::kOmitEmpty);
    v("outputKiB", outputKiB, base::json::kOmitEmpty);
    v("maxEvents", maxEvents, base::json::kOmitEmpty);
  }
  bool operator==(const Limits&) const = default;

  // A copy with every zero field replaced by its default; other values, negative ones
  // included, stay as they are.
  Limits Effective() const;
  // Checks the effective limits against their bounds: "module resource limits are outside the
  // allowed range". A record of all zeros is valid.
  base::Status Validate() const;
};

}  // namespace engineipc
