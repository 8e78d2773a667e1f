// Start gates shared by the service and the dashboard.
#pragma once

#include <string>

#include "base/error.h"
#include "base/time.h"

namespace applifecycle {

// True while a pending native update blocks the start: native-update.pending exists and
// native-update.resume does not hold, in a private regular file of at most 64 bytes, an RFC 3339
// time from the last two minutes.
bool UpdateBlocksStart(const std::string& data_dir, base::Time now = base::Now());

// Whether a failure came from a disk without room: ENOSPC or EDQUOT, also once wrapped.
bool NoRoom(const base::Error& err);
// Whether the disk that holds the data directory has less than 1 MiB free for this account.
bool DiskNearlyFull(const std::string& data_dir);
// What a start that failed for want of room says: the full disk, the data directory and what to
// do.
std::string FullDiskRefusal(const std::string& data_dir);

// Writes the marker service.disabled, which keeps the service from starting automatically until
// a start from the dashboard removes it. Its presence is what counts: on a disk without room for
// its text it is left empty, which takes none. The write's error when even that fails.
base::Status MarkStopped(const std::string& data_dir);

}  // namespace applifecycle
