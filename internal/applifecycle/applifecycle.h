// Start gates shared by the service and the dashboard.
#pragma once

#include <string>

#include "base/time.h"

namespace applifecycle {

// True while a pending native update blocks the start: native-update.pending exists and
// native-update.resume does not hold, in a private regular file of at most 64 bytes, an RFC 3339
// time from the last two minutes.
bool UpdateBlocksStart(const std::string& data_dir, base::Time now = base::Now());

}  // namespace applifecycle
