// The diagnostics log: a small, private, bounded record of what the service and the dashboard
// did, kept for bug reports. Only fixed event codes from one built-in table are written, each with
// its built-in level and message and at most five numbers; free text never enters the log.
//
// Files: diagnostics/service.jsonl and diagnostics/dashboard.jsonl in the data directory, each
// with two older generations (".1", ".2"), rotated at 256 KiB.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace diagnostics {

struct Values {
  int64_t port = 0;
  int64_t count = 0;
  int64_t errors = 0;
  int64_t durationMs = 0;
  int64_t httpStatus = 0;

  template <class V>
  void Fields(V& v) {
    v("port", port, base::json::kOmitEmpty);
    v("count", count, base::json::kOmitEmpty);
    v("errors", errors, base::json::kOmitEmpty);
    v("durationMs", durationMs, base::json::kOmitEmpty);
    v("httpStatus", httpStatus, base::json::kOmitEmpty);
  }
};

struct Snapshot {
  std::string text;  // JSON lines, oldest first
  int64_t count = 0;
  int64_t bytes = 0;
  bool truncated = false;

  template <class V>
  void Fields(V& v) {
    v("text", text);
    v("count", count);
    v("bytes", bytes);
    v("truncated", truncated);
  }
};

// One component's writer. A default-constructed Logger records nothing.
class Logger {
 public:
  Logger() = default;
  // Appends one entry for a code of the table, whole or not at all; unknown codes, a second
  // recording of the same code within 2 s and every file failure are dropped silently. True
  // when the entry was written.
  bool Record(const std::string& code, const Values& values = {}) const;

 private:
  friend Logger New(const std::string& data_dir, const std::string& component);
  std::string dir_;
  std::string component_;
};

// A logger for "service" or "dashboard"; any other component stops the process. Touches no file.
Logger New(const std::string& data_dir, const std::string& component);

// The newest entries of both components (at most 400 lines and 128 KiB), oldest first. A line
// that is too long or does not decode is skipped and the lines after it are read.
base::Result<Snapshot> Read(const std::string& data_dir);

// Replaces the clock the rate limit and the entries use; tests only.
void SetClockForTesting(base::Time (*clock)());

}  // namespace diagnostics
