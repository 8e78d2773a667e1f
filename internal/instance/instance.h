// Instance locks: private lock files that keep two services, or two dashboards, from owning one
// data directory. The lock lives on the open descriptor, so a crashed holder leaves no stale lock.
#pragma once

#include <string>

#include "base/error.h"
#include "base/file.h"

namespace instance {

// Takes the exclusive lock on path without waiting. The file must be a regular file owned by this
// account with one link and no group or other permission; it is created 0600 when missing and a
// symbolic link in its place is refused. The file is never removed. A lock that another holds
// fails with "another Vellastone instance owns this profile" alone, errno EWOULDBLOCK.
base::Result<base::LockedFile> Lock(const std::string& path);

}  // namespace instance
