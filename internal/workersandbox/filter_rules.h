// The worker's system-call rules, shared by the build step that turns them into the worker's
// filter program once (filter_gen.cpp) and by the test that checks the program it made.
// Package-private.
#pragma once

#include <sched.h>
#include <signal.h>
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

// The flags of the C library's fork(): a copy of the process, nothing shared, and its thread id
// written to the child's own thread record.
inline constexpr int kForkFlags = CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD;

// What a worker that serves copies of itself adds (an origin, see moduleworker's Run): the
// copies themselves, the descriptors it is passed and the process descriptors it passes back on
// its socket to the service, reaping the copies, and what a copy does first of all: the pipes it
// was passed in place of standard input and output, the directory it was passed as its working
// directory, a process group and a processor of its own, and the narrower filter of ForkedRules.
inline constexpr int kOrigin[] = {
    SCMP_SYS(recvmsg), SCMP_SYS(sendmsg), SCMP_SYS(pidfd_open), SCMP_SYS(wait4),
    SCMP_SYS(dup2),    SCMP_SYS(fchdir),  SCMP_SYS(setpgid),    SCMP_SYS(seccomp),
};

// The rules for a worker whose process id is pid; an origin's when origin.
inline std::vector<syscallfilter::Rule> FilterRules(pid_t pid, bool origin = false) {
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
  if (origin) {
    rules.push_back({SCMP_SYS(clone), SCMP_ACT_ALLOW, {SCMP_A0_32(SCMP_CMP_EQ, kForkFlags)}});
    rules.push_back({SCMP_SYS(sched_setaffinity), SCMP_ACT_ALLOW, {SCMP_A0_32(SCMP_CMP_EQ, 0)}});
    for (int nr : kOrigin) rules.push_back({nr});
  }
  return rules;
}

// What a copy made by an origin installs over the origin's filter, which it inherits: it takes
// back everything the origin has beyond a worker, and signals to any process (the origin's
// filter lets the origin signal itself, which a copy is not). Everything else the first filter
// decides.
inline std::vector<syscallfilter::Rule> ForkedRules() {
  const uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  std::vector<syscallfilter::Rule> rules = {
      {SCMP_SYS(clone), refuse, {SCMP_A0_32(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)}},
      {SCMP_SYS(kill), refuse},
      {SCMP_SYS(tgkill), refuse},
      {SCMP_SYS(sched_setaffinity), refuse},
  };
  for (int nr : kOrigin) rules.push_back({nr, refuse});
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
extern const FilterTemplate kFilterTemplate, kOriginFilterTemplate;
// The program of ForkedRules (allowing what no rule names), which names no process id.
extern const FilterTemplate kForkedFilter;

// The template with pid written into its slots; the origin's when origin.
std::vector<sock_filter> FilterProgramFor(pid_t pid, bool origin = false);

}  // namespace workersandbox
