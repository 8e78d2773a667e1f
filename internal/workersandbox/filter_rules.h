// The worker's system-call rules, shared by the build step that turns them into the worker's
// filter program once (filter_gen.cpp) and by the test that checks the program it made.
// Package-private.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <vector>

#include "syscallfilter/syscallfilter.h"

namespace workersandbox {

// What the SSH front adds on the socket pair it makes (see the socketpair rule): the server
// library's waits and its socket reads and writes, and the end of the client's bytes passed on
// as a half-close.
inline constexpr int kSocketPair[] = {
    SCMP_SYS(poll), SCMP_SYS(recvfrom), SCMP_SYS(sendto), SCMP_SYS(shutdown),
};

// The rules for a worker whose process id is pid.
inline std::vector<syscallfilter::Rule> FilterRules(pid_t pid) {
  // Threads of its own, no new processes, signals only to itself.
  std::vector<syscallfilter::Rule> rules = syscallfilter::OwnThreadsAndSignals(pid);
  // glibc 2.36 creates threads with clone3 and falls back to clone only when clone3 is missing,
  // so clone3 must read as missing rather than refused.
  rules.push_back({SCMP_SYS(clone3), SCMP_ACT_ERRNO(ENOSYS)});
  // The SSH front's server library needs a socket: the worker gives it one end of a Unix socket
  // pair, which reaches nothing outside the process.
  rules.push_back({SCMP_SYS(socketpair), SCMP_ACT_ALLOW, {SCMP_A0(SCMP_CMP_EQ, AF_UNIX)}});
  for (int nr : syscallfilter::kRuntime) rules.push_back({nr});
  for (int nr : kSocketPair) rules.push_back({nr});
  return rules;
}

// The program of FilterRules made at build time for a stand-in process id, and where that id
// sits in it: the worker writes its own id there instead of building the program at every start.
struct FilterTemplate {
  const sock_filter* program;
  size_t size;
  const size_t* pidSlots;
  size_t pidSlotCount;
};
extern const FilterTemplate kFilterTemplate;

// The template with pid written into its slots.
std::vector<sock_filter> FilterProgramFor(pid_t pid);

}  // namespace workersandbox
