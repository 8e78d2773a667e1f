#include "workersandbox/sandbox.h"

#include <errno.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <span>
#include <vector>

#include "syscallfilter/syscallfilter.h"
#include "workersandbox/filter_rules.h"
#include "workersandbox/runtime.h"

namespace workersandbox {
namespace {

base::Status SetLimit(int resource, rlim_t value) {
  const struct rlimit l = {value, value};
  if (setrlimit(resource, &l) < 0) return base::Fail(base::Error::Sys(errno));
  return {};
}

}  // namespace

std::vector<sock_filter> FilterProgramFor(pid_t pid, bool origin) {
  const FilterTemplate& t = origin ? kOriginFilterTemplate : kFilterTemplate;
  std::vector<sock_filter> program(t.program, t.program + t.size);
  for (size_t i = 0; i < t.pidSlotCount; ++i) program[t.pidSlots[i]].k = static_cast<uint32_t>(pid);
  return program;
}

base::Status ApplyLimits() {
  const struct {
    int resource;
    rlim_t value;
  } limits[] = {{RLIMIT_CPU, kProcessorSeconds}, {RLIMIT_NOFILE, kOpenFiles}, {RLIMIT_CORE, 0}};
  for (const auto& l : limits) VS_TRY(SetLimit(l.resource, l.value));
  return {};
}

base::Status Enter(bool origin) {
#if !defined(__SANITIZE_ADDRESS__)
  // The address sanitizer's shadow memory alone is far larger than the limit.
  VS_TRY(SetLimit(RLIMIT_AS, kAddressSpace));
#endif
  VS_TRY(ApplyLimits());
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) < 0) return base::Fail(base::Error::Sys(errno));
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) return base::Fail(base::Error::Sys(errno));
  // The program was made at build time (filter_gen.cpp): a start only writes its process id in.
  const std::vector<sock_filter> program = FilterProgramFor(getpid(), origin);
  if (auto installed = syscallfilter::Install(program); !installed) {
    return std::unexpected(installed.error().Wrap("could not apply worker syscall restrictions to every thread"));
  }
  return {};
}

base::Status EnterForked() {
  // Its own process group: the service ends the origin's group without ending its copies.
  if (setpgid(0, 0) < 0) return base::Fail(base::Error::Sys("setpgid", errno));
  SetCopyRuntime();
  const std::span<const sock_filter> program(kForkedFilter.program, kForkedFilter.size);
  if (auto installed = syscallfilter::Install(program); !installed) {
    return std::unexpected(installed.error().Wrap("could not narrow the copy's syscall restrictions"));
  }
  return {};
}

}  // namespace workersandbox
