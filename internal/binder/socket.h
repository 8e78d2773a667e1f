// The directory of binding.sock and the socket itself, made while the helper is still root.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "base/file.h"

namespace binder {

// An open handle on the socket's directory, which must be owned by uid and closed to group and
// others; a link in its last element is not followed.
base::Result<base::Fd> OpenBindingDirectory(const std::string& dir, uid_t uid);

// A listening Unix stream socket named name in the working directory, replacing a socket
// left there by an earlier run; anything else in its place is refused.
base::Result<base::Fd> ListenBindingSocket(const std::string& name);

// Hands the socket name (in the working directory) to uid with mode 0600, through a handle on
// exactly the object that was checked.
base::Status SecureBindingSocket(const std::string& name, uid_t uid);

}  // namespace binder
