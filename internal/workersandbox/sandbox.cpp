#include "workersandbox/sandbox.h"

#include <errno.h>
#include <malloc.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "syscallfilter/syscallfilter.h"

namespace workersandbox {
namespace {

// What the SSH front adds on the socket pair it makes (see the socketpair rule): the server
// library's waits and its socket reads and writes, and the end of the client's bytes passed on
// as a half-close.
constexpr int kSocketPair[] = {
    SCMP_SYS(poll), SCMP_SYS(recvfrom), SCMP_SYS(sendto), SCMP_SYS(shutdown),
};

// The worker's filter program in the kernel's classic BPF form.
base::Result<std::vector<sock_filter>> FilterProgram() {
  // Threads of its own, no new processes, signals only to itself.
  std::vector<syscallfilter::Rule> rules = syscallfilter::OwnThreadsAndSignals(getpid());
  // glibc 2.36 creates threads with clone3 and falls back to clone only when clone3 is missing,
  // so clone3 must read as missing rather than refused.
  rules.push_back({SCMP_SYS(clone3), SCMP_ACT_ERRNO(ENOSYS)});
  // The SSH front's server library needs a socket: the worker gives it one end of a Unix socket
  // pair, which reaches nothing outside the process.
  rules.push_back({SCMP_SYS(socketpair), SCMP_ACT_ALLOW, {SCMP_A0(SCMP_CMP_EQ, AF_UNIX)}});
  for (int nr : syscallfilter::kRuntime) rules.push_back({nr});
  for (int nr : kSocketPair) rules.push_back({nr});
  auto program = syscallfilter::Program(rules);
  if (!program) return std::unexpected(program.error().Wrap("could not build worker syscall restrictions"));
  return program;
}

base::Status SetLimit(int resource, rlim_t value) {
  const struct rlimit l = {value, value};
  if (setrlimit(resource, &l) < 0) return base::Fail(base::Error::Sys(errno));
  return {};
}

}  // namespace

void SetRuntimeLimits() {
  // Best effort on both counts: a worker that cannot narrow itself still runs correctly.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    int cpu = sched_getcpu();
    if (cpu < 0 || !CPU_ISSET(cpu, &allowed)) {
      for (cpu = 0; cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed); ++cpu) {
      }
    }
    if (cpu < CPU_SETSIZE) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      (void)sched_setaffinity(0, sizeof one, &one);
    }
  }
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  mallopt(M_TRIM_THRESHOLD, 256 << 10);
}

base::Status ApplyLimits() {
  const struct {
    int resource;
    rlim_t value;
  } limits[] = {{RLIMIT_CPU, kProcessorSeconds}, {RLIMIT_NOFILE, kOpenFiles}, {RLIMIT_CORE, 0}};
  for (const auto& l : limits) VS_TRY(SetLimit(l.resource, l.value));
  return {};
}

base::Status Enter() {
#if !defined(__SANITIZE_ADDRESS__)
  // The address sanitizer's shadow memory alone is far larger than the limit.
  VS_TRY(SetLimit(RLIMIT_AS, kAddressSpace));
#endif
  VS_TRY(ApplyLimits());
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) < 0) return base::Fail(base::Error::Sys(errno));
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) return base::Fail(base::Error::Sys(errno));
  auto program = FilterProgram();
  if (!program) return std::unexpected(program.error());
  if (auto installed = syscallfilter::Install(*program); !installed) {
    return std::unexpected(installed.error().Wrap("could not apply worker syscall restrictions to every thread"));
  }
  return {};
}

}  // namespace workersandbox
