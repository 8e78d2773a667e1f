#include "binder/privileges.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "binder/policy.h"

namespace binder {
namespace {

// What the helper adds to its runtime's calls: sockets it binds and the connections it serves,
// descriptors passed in messages, file status and symbolic links.
constexpr int kServing[] = {
    SCMP_SYS(readlinkat),  SCMP_SYS(socket),     SCMP_SYS(bind),       SCMP_SYS(listen),
    SCMP_SYS(accept4),     SCMP_SYS(getsockname), SCMP_SYS(getpeername), SCMP_SYS(getsockopt),
    SCMP_SYS(setsockopt),  SCMP_SYS(sendmsg),    SCMP_SYS(recvmsg),    SCMP_SYS(shutdown),
    SCMP_SYS(newfstatat),  SCMP_SYS(readlink),
};

// openat's flags that write or make a file: O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_APPEND.
constexpr uint32_t kWritingOpen = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;
static_assert(kWritingOpen == 0x643);

// The caller's capability sets: exactly CAP_NET_BIND_SERVICE effective and permitted.
base::Status KeepBindCapability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  sets[0].effective = sets[0].permitted = 1u << CAP_NET_BIND_SERVICE;
  if (syscall(SYS_capset, &header, sets) != 0) return base::Fail(base::Error::Sys("capset", errno));
  return {};
}

// The switch is read back, since an id the kernel reads as "leave unchanged" would let the
// calls succeed and the helper stay root.
bool Switched(uid_t uid, gid_t gid) {
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  return getresuid(&ru, &eu, &su) == 0 && ru == uid && eu == uid && su == uid && getresgid(&rg, &eg, &sg) == 0 &&
         rg == gid && eg == gid && sg == gid && getgroups(0, nullptr) == 0;
}

}  // namespace

std::vector<syscallfilter::Rule> FilterRules(pid_t pid) {
  std::vector<syscallfilter::Rule> rules = syscallfilter::OwnThreadsAndSignals(pid);
  rules.push_back({SCMP_SYS(openat), SCMP_ACT_ALLOW, {SCMP_A2_32(SCMP_CMP_MASKED_EQ, kWritingOpen, 0)}});
  for (int nr : syscallfilter::kRuntime) rules.push_back({nr});
  for (int nr : kServing) rules.push_back({nr});
  return rules;
}

base::Status RestrictSyscalls() {
  VS_TRY(KeepBindCapability());
  auto program = syscallfilter::Program(FilterRules(getpid()));
  if (!program) return base::Fail("binder syscall sandbox failed: " + program.error().Message());
  if (auto installed = syscallfilter::Install(*program); !installed) {
    return base::Fail("binder syscall sandbox failed: " + base::SysText(installed.error().Sys()));
  }
  return {};
}

base::Status RestrictBinder(const BindPolicy& policy) {
  if (!policy.clientExecutable.starts_with('/') || policy.clientSha256.size() != 64) {
    return base::Fail("reapprove standard ports to install client identity policy");
  }
  if (!SwitchableID(policy.gid)) return base::Fail("reapprove standard ports to install a non-root group policy");
  if (!SwitchableID(policy.uid)) return base::Fail("invalid binding policy");
  const auto uid = static_cast<uid_t>(policy.uid);
  const auto gid = static_cast<gid_t>(policy.gid);
  if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return base::Fail(base::Error::Sys("keep capabilities", errno));
  if (setgroups(0, nullptr) != 0) return base::Fail(base::Error::Sys("setgroups", errno));
  if (setresgid(gid, gid, gid) != 0) return base::Fail(base::Error::Sys("setresgid", errno));
  // Keep-capabilities carries the permitted set across the change of user; the effective set
  // empties until RestrictSyscalls raises the one capability again.
  if (setresuid(uid, uid, uid) != 0) return base::Fail(base::Error::Sys("setresuid", errno));
  if (!Switched(uid, gid)) return base::Fail("binding helper could not switch to the approved user and group");
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return base::Fail(base::Error::Sys("no new privileges", errno));
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return base::Fail(base::Error::Sys("dumpable", errno));
  return RestrictSyscalls();
}

}  // namespace binder
