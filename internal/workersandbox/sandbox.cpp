#include "workersandbox/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <malloc.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"

namespace workersandbox {
namespace {

// The system calls the worker may make freely, in the order the filter tests them: 47 common
// ones, then the two of x86-64.
constexpr int kAllowed[] = {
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
    SCMP_SYS(rseq),           SCMP_SYS(exit),           SCMP_SYS(exit_group),    SCMP_SYS(arch_prctl),
    SCMP_SYS(epoll_wait),
};
static_assert(sizeof kAllowed / sizeof kAllowed[0] == 49);

// What the SSH front adds on the socket pair it makes (see the socketpair rule): the server
// library's waits and its socket reads and writes, and the end of the client's bytes passed on
// as a half-close.
constexpr int kSocketPair[] = {
    SCMP_SYS(poll), SCMP_SYS(recvfrom), SCMP_SYS(sendto), SCMP_SYS(shutdown),
};

struct FilterDeleter {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};
using Filter = std::unique_ptr<void, FilterDeleter>;

std::unexpected<base::Error> Fault(const char* what, int rc) {
  return base::Failf("could not build worker syscall restrictions: {}: {}", what, base::SysText(-rc));
}

// A filter whose default answer is EPERM and whose only architecture is x86-64: a call of
// another architecture kills the process.
base::Result<Filter> NewFilter() {
  Filter f(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
  if (!f) return base::Fail("could not build worker syscall restrictions");
  if (int rc = seccomp_attr_set(f.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS); rc < 0) {
    return Fault("bad architecture action", rc);
  }
  // No new privileges is set on its own step before the filter.
  if (int rc = seccomp_attr_set(f.get(), SCMP_FLTATR_CTL_NNP, 0); rc < 0) return Fault("no new privileges", rc);
  return f;
}

// The worker's filter program in the kernel's classic BPF form.
base::Result<std::vector<sock_filter>> FilterProgram() {
  auto filter = NewFilter();
  if (!filter) return std::unexpected(filter.error());
  void* ctx = filter->get();
  const scmp_datum_t pid = static_cast<scmp_datum_t>(getpid());
  struct Rule {
    const char* what;
    uint32_t action;
    int nr;
    std::vector<scmp_arg_cmp> args;
  };
  const std::vector<Rule> rules = {
      // Only new threads, never new processes.
      {"clone", SCMP_ACT_ALLOW, SCMP_SYS(clone), {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)}},
      // glibc 2.36 creates threads with clone3 and falls back to clone only when clone3 is
      // missing, so clone3 must read as missing rather than refused.
      {"clone3", SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), {}},
      // Signals only to its own threads and to itself.
      {"tgkill", SCMP_ACT_ALLOW, SCMP_SYS(tgkill), {SCMP_A0(SCMP_CMP_EQ, pid)}},
      {"kill", SCMP_ACT_ALLOW, SCMP_SYS(kill), {SCMP_A0(SCMP_CMP_EQ, pid)}},
      // The SSH front's server library needs a socket: the worker gives it one end of a Unix
      // socket pair, which reaches nothing outside the process.
      {"socketpair", SCMP_ACT_ALLOW, SCMP_SYS(socketpair), {SCMP_A0(SCMP_CMP_EQ, AF_UNIX)}},
  };
  for (const Rule& r : rules) {
    if (int rc = seccomp_rule_add_array(ctx, r.action, r.nr, static_cast<unsigned>(r.args.size()), r.args.data());
        rc < 0) {
      return Fault(r.what, rc);
    }
  }
  for (int nr : kAllowed) {
    if (int rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0); rc < 0) return Fault("allowed call", rc);
  }
  for (int nr : kSocketPair) {
    if (int rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0); rc < 0) return Fault("socket pair call", rc);
  }
  // x32 calls share the architecture token of x86-64 and are told apart by the x32 bit. A
  // section of their own with no rule refuses them with EPERM instead of killing the process.
  auto x32 = NewFilter();
  if (!x32) return std::unexpected(x32.error());
  if (int rc = seccomp_arch_add(x32->get(), SCMP_ARCH_X32); rc < 0) return Fault("x32", rc);
  if (int rc = seccomp_arch_remove(x32->get(), SCMP_ARCH_NATIVE); rc < 0) return Fault("x32", rc);
  if (int rc = seccomp_merge(ctx, x32->release()); rc < 0) return Fault("x32", rc);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) return base::Fail(base::Error::Sys(errno));
  base::Fd r(fds[0]), w(fds[1]);
  if (int rc = seccomp_export_bpf(ctx, w.get()); rc < 0) return Fault("export", rc);
  w.reset();
  auto bytes = base::ReadAllLimited(r.get(), 1 << 16, "worker syscall restrictions too large");
  if (!bytes) return std::unexpected(bytes.error());
  std::vector<sock_filter> program(bytes->size() / sizeof(sock_filter));
  std::memcpy(program.data(), bytes->data(), program.size() * sizeof(sock_filter));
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
  struct sock_fprog prog = {static_cast<unsigned short>(program->size()), program->data()};
  errno = 0;
  const long rc = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog);
  if (rc != 0) {
    // With TSYNC a positive result is the id of a thread that could not be synchronised.
    const int err = rc < 0 ? errno : ESRCH;
    return base::Failf("could not apply worker syscall restrictions to every thread: {} ({})", base::SysText(err), rc);
  }
  return {};
}

}  // namespace workersandbox
