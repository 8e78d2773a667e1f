// The port binding helper, vellastone-bind-helper: the one program of the system that an
// administrator starts as root. It checks its policy file and the directory of its socket,
// opens the socket binding.sock there, turns itself for good into the account named in the
// policy, keeping only the right to bind ports below 1024, shuts itself into a system-call
// filter, and then serves that account's monitoring service one connection at a time: a
// caller that proves to be the approved program gets the sockets the policy lists, bound and
// passed over the connection as descriptors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace binder {

// The policy file: one JSON object, written by the administrator from the commands that the
// dashboard prints.
struct BindPolicy {
  // The account that runs the service: the helper becomes it, it owns the socket and its
  // directory, and it is the only peer served.
  int64_t uid = 0;
  // The group the helper becomes.
  int64_t gid = 0;
  // Absolute path of the socket; its last element is "binding.sock".
  std::string socket;
  // The approved bindings, 1 to 64: "ip:port" for a TCP listener, "udp ip:port" for a UDP
  // socket, an IPv6 address in brackets. A request must equal one of them byte for byte.
  std::vector<std::string> addresses;
  // The absolute path that the caller's executable must be, and that file's SHA-256 as 64
  // lower-case hexadecimal digits.
  std::string clientExecutable;
  std::string clientSha256;

  template <class V>
  void Fields(V& v) {
    v("uid", uid);
    v("gid", gid);
    v("socket", socket);
    v("addresses", addresses);
    v("clientExecutable", clientExecutable);
    v("clientSha256", clientSha256);
  }
};

// Starts the helper with the policy file at path and serves until accepting a connection
// fails; returns the error that ended it. Start-up failures come back before anything is
// served, with the socket closed and its name removed again.
base::Error Run(const std::string& policy_path);

// The managed broker of another platform: fails at once on this one.
base::Error RunManaged();

}  // namespace binder
