#include "syscallfilter/syscallfilter.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/file.h"

namespace syscallfilter {
namespace {

struct FilterDeleter {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};
using Filter = std::unique_ptr<void, FilterDeleter>;

std::unexpected<base::Error> Fault(std::string_view what, int rc) {
  return base::Fail(base::Error::Sys(what, -rc));
}

std::string CallName(int nr) {
  char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, nr);
  std::string out = name ? name : fmt::format("call {}", nr);
  std::free(name);
  return out;
}

// A filter whose default answer is EPERM and whose only architecture is x86-64.
base::Result<Filter> NewFilter(uint32_t otherwise = SCMP_ACT_ERRNO(EPERM)) {
  Filter f(seccomp_init(otherwise));
  if (!f) return base::Fail(base::Error::Sys("filter", ENOMEM));
  if (int rc = seccomp_attr_set(f.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS); rc < 0) {
    return Fault("bad architecture action", rc);
  }
  if (int rc = seccomp_attr_set(f.get(), SCMP_FLTATR_CTL_NNP, 0); rc < 0) return Fault("no new privileges", rc);
  return f;
}

}  // namespace

std::vector<Rule> OwnThreadsAndSignals(pid_t pid) {
  // Flags and process ids are C ints: only the low 32 bits of the register count.
  const auto self = static_cast<scmp_datum_t>(static_cast<uint32_t>(pid));
  return {
      {SCMP_SYS(clone), SCMP_ACT_ALLOW, {SCMP_A0_32(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)}},
      {SCMP_SYS(tgkill), SCMP_ACT_ALLOW, {SCMP_A0_32(SCMP_CMP_EQ, self)}},
      {SCMP_SYS(kill), SCMP_ACT_ALLOW, {SCMP_A0_32(SCMP_CMP_EQ, self)}},
  };
}

base::Result<std::vector<sock_filter>> Program(std::span<const Rule> rules, uint32_t otherwise) {
  auto filter = NewFilter(otherwise);
  if (!filter) return std::unexpected(filter.error());
  void* ctx = filter->get();
  for (const Rule& r : rules) {
    if (int rc = seccomp_rule_add_array(ctx, r.action, r.nr, static_cast<unsigned>(r.args.size()), r.args.data());
        rc < 0) {
      return Fault(CallName(r.nr), rc);
    }
  }
  // Without a section of their own, x32 calls would count as a wrong architecture and kill the
  // process; an empty x32 section gives them the default answer instead (a merge needs the
  // same default on both sides).
  auto x32 = NewFilter(otherwise);
  if (!x32) return std::unexpected(x32.error());
  if (int rc = seccomp_arch_add(x32->get(), SCMP_ARCH_X32); rc < 0) return Fault("x32", rc);
  if (int rc = seccomp_arch_remove(x32->get(), SCMP_ARCH_NATIVE); rc < 0) return Fault("x32", rc);
  if (int rc = seccomp_merge(ctx, x32->release()); rc < 0) return Fault("x32", rc);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) return base::Fail(base::Error::Sys("export", errno));
  base::Fd r(fds[0]), w(fds[1]);
  if (int rc = seccomp_export_bpf(ctx, w.get()); rc < 0) return Fault("export", rc);
  w.reset();
  auto bytes = base::ReadAllLimited(r.get(), 1 << 16, "export: filter too large");
  if (!bytes) return std::unexpected(bytes.error());
  std::vector<sock_filter> program(bytes->size() / sizeof(sock_filter));
  std::memcpy(program.data(), bytes->data(), program.size() * sizeof(sock_filter));
  return program;
}

base::Status Install(std::span<const sock_filter> program) {
  struct sock_fprog prog = {static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
  errno = 0;
  const long rc = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog);
  if (rc == 0) return {};
  // With TSYNC a positive result is the id of a thread that could not be synchronised.
  const int err = rc < 0 ? errno : ESRCH;
  return base::Fail(base::Error(fmt::format("{} ({})", base::SysText(err), rc), err));
}

}  // namespace syscallfilter
