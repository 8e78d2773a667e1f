// System-call filters for x86-64 processes that shut themselves in: an allow list with argument
// tests, refusing everything else with EPERM, installed on every thread at once.
#pragma once

#include <linux/filter.h>
#include <seccomp.h>

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace syscallfilter {

// What a process's own runtime needs to go on once it is shut in: reading, writing and closing
// the descriptors it holds, memory, signal handling on itself, futexes and waits, clocks, random
// bytes, its own ids, thread set-up and exit; the last two are x86-64's own.
inline constexpr int kRuntime[] = {
    SCMP_SYS(read),           SCMP_SYS(write),          SCMP_SYS(readv),         SCMP_SYS(writev),
    SCMP_SYS(close),          SCMP_SYS(fstat),          SCMP_SYS(fcntl),         SCMP_SYS(lseek),
    SCMP_SYS(pipe2),          SCMP_SYS(epoll_create1),  SCMP_SYS(epoll_ctl),     SCMP_SYS(epoll_pwait),
    SCMP_SYS(eventfd2),       SCMP_SYS(mmap),           SCMP_SYS(munmap),        SCMP_SYS(mprotect),
    SCMP_SYS(mremap),         SCMP_SYS(madvise),        SCMP_SYS(mincore),       SCMP_SYS(brk),
    SCMP_SYS(rt_sigaction),   SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn),  SCMP_SYS(sigaltstack),
    SCMP_SYS(futex),          SCMP_SYS(sched_yield),    SCMP_SYS(sched_getaffinity), SCMP_SYS(clock_gettime),
    SCMP_SYS(clock_getres),   SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep),    SCMP_SYS(getrandom),
    SCMP_SYS(getpid),         SCMP_SYS(gettid),         SCMP_SYS(getppid),       SCMP_SYS(getuid),
    SCMP_SYS(geteuid),        SCMP_SYS(getgid),         SCMP_SYS(getegid),       SCMP_SYS(uname),
    SCMP_SYS(sysinfo),        SCMP_SYS(gettimeofday),   SCMP_SYS(set_tid_address), SCMP_SYS(set_robust_list),
    SCMP_SYS(rseq),           SCMP_SYS(exit),           SCMP_SYS(exit_group),    SCMP_SYS(epoll_wait),
    SCMP_SYS(arch_prctl),
};
static_assert(sizeof kRuntime / sizeof kRuntime[0] == 49);

// One call and what the filter answers to it when every argument test holds (all of them;
// none means always). Build argument tests with libseccomp's SCMP_A0 ... SCMP_A5 (64 bits) or
// SCMP_A0_32 ... SCMP_A5_32 (the low 32 bits).
struct Rule {
  int nr;  // SCMP_SYS(name)
  uint32_t action = SCMP_ACT_ALLOW;
  std::vector<scmp_arg_cmp> args = {};
};

// Threads but no new processes, and signals only to its own process: clone only with
// CLONE_THREAD, tgkill and kill only for the process id pid (the caller's own, read once).
std::vector<Rule> OwnThreadsAndSignals(pid_t pid);

// The filter program for the rules: a call no rule matches gets `otherwise` (by default it
// fails with EPERM, which makes the rules an allow list); a call of another
// architecture than x86-64 kills the whole process; x32 calls, which carry x86-64's
// architecture token and the x32 bit in their number, match no rule and fail with EPERM. The
// program does not set no-new-privileges: the caller does that on its own step. Errors name
// the call whose rule could not be added.
base::Result<std::vector<sock_filter>> Program(std::span<const Rule> rules, uint32_t otherwise = SCMP_ACT_ERRNO(EPERM));

// Installs the program in filter mode with thread synchronisation, so that every thread of the
// process gets it at once. Failures read "<system text> (<result>)", the result being -1 or the
// id of a thread that could not be synchronised (then with ESRCH as the error number).
base::Status Install(std::span<const sock_filter> program);

}  // namespace syscallfilter
