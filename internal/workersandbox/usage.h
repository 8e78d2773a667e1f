// What a running worker uses, as the service's supervisor samples it from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace workersandbox {

struct ProcessUsage {
  uint64_t residentBytes = 0;  // VmRSS
  // What of it the process holds of its own, RssAnon and VmPTE: its anonymous pages and its page
  // tables; its program's and libraries' file pages are shared with every process that runs them.
  uint64_t anonymousBytes = 0;
  uint64_t pageTableBytes = 0;
  int64_t threads = 0;
};

// Reads /proc/<pid>/status: "worker has exited" when it names no thread count.
base::Result<ProcessUsage> Usage(pid_t pid);
// The same from the text of such a file.
base::Result<ProcessUsage> ParseUsage(std::string_view status);

// The memory a process holds alone, not shared with another (a copy of an origin shares the
// origin's pages until it writes to them): Private_Clean and Private_Dirty of
// /proc/<pid>/smaps_rollup.
base::Result<uint64_t> PrivateBytes(pid_t pid);
uint64_t ParsePrivateBytes(std::string_view rollup);

}  // namespace workersandbox
