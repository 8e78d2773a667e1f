// The helper gives up root for good once its socket exists.
#pragma once

#include <sys/types.h>

#include <vector>

#include "base/error.h"
#include "binder/binder.h"
#include "syscallfilter/syscallfilter.h"

namespace binder {

// Checks that the policy names a client identity and a group of its own, then turns the
// process into the policy's user and group (real, effective and saved; no supplementary
// groups), verifies that the switch took, sets no-new-privileges, clears the dumpable flag and
// calls RestrictSyscalls. The helper runs one thread, so each step reaches all of it.
base::Status RestrictBinder(const BindPolicy& policy);

// Leaves CAP_NET_BIND_SERVICE as the only effective and permitted capability, with none
// inheritable, and installs the filter of FilterRules on every thread. Needs no-new-privileges
// set beforehand.
base::Status RestrictSyscalls();

// The filter: what the helper still needs to bind and listen on sockets, accept, read and
// write, pass descriptors, read files and links (the checks of its callers) and signal itself;
// files open only for reading. pid is the helper's own process id.
std::vector<syscallfilter::Rule> FilterRules(pid_t pid);

}  // namespace binder
