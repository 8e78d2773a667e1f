#include "binder/privileges.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "base/file.h"
#include "base/strings.h"

namespace binder {
namespace {

namespace fs = std::filesystem;

std::string Outcome(long rc) {
  if (rc >= 0) return "ok";
  return errno == EPERM ? "EPERM" : base::SysText(errno);
}

void Put(int report, const std::string& name, const std::string& outcome) {
  (void)base::WriteAll(report, name + "=" + outcome + "\n");
}

// The lines "name=outcome" of a forked child that ran RestrictBinder with the policy, reported
// how that went and what its own /proc status then shows (from inside, since it is no longer
// dumpable), and ran body; "exit" holds its exit status.
std::map<std::string, std::string> Restricted(const BindPolicy& policy, std::function<void(int report)> body) {
  int report[2];
  EXPECT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    auto restricted = RestrictBinder(policy);
    Put(report[1], "restrict", restricted ? "ok" : restricted.error().Message());
    if (!restricted) _exit(1);
    const std::string status = base::ReadFileLimited("/proc/self/status", 1 << 16, "").value_or("");
    for (const std::string& line : base::Split(status, '\n')) {
      const size_t colon = line.find(':');
      const std::string key = line.substr(0, colon);
      for (const char* wanted : {"Uid", "Gid", "Groups", "CapEff", "CapPrm", "CapInh", "CapAmb", "NoNewPrivs", "Seccomp"}) {
        if (key == wanted) Put(report[1], key, std::string(base::TrimSpace(line.substr(colon + 1))));
      }
    }
    body(report[1]);
    _exit(0);
  }
  close(report[1]);
  base::Fd r(report[0]);
  auto text = base::ReadAllLimited(r.get(), 1 << 16, "too large");
  std::map<std::string, std::string> out;
  for (const std::string& line : base::Split(text.value_or(""), '\n')) {
    if (const size_t eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  out["exit"] = std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return out;
}

class Privileges : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root to give it up";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    policy_.uid = nobody->pw_uid;
    policy_.gid = nobody->pw_gid;
    policy_.clientExecutable = "/opt/vellastone/vellastone-pot";
    policy_.clientSha256 = std::string(64, '0');
  }
  BindPolicy policy_;
};

TEST_F(Privileges, PoliciesWithoutAClientIdentityOrWithARootGroupAreRefusedBeforeAnyChange) {
  struct Case {
    const char* name;
    std::function<void(BindPolicy&)> edit;
    std::string want;
  } cases[] = {
      {"63-character digest", [](BindPolicy& p) { p.clientSha256.pop_back(); },
       "reapprove standard ports to install client identity policy"},
      {"relative client", [](BindPolicy& p) { p.clientExecutable = "vellastone-pot"; },
       "reapprove standard ports to install client identity policy"},
      {"gid 0", [](BindPolicy& p) { p.gid = 0; }, "reapprove standard ports to install a non-root group policy"},
      // (gid_t)-1 would leave the group root.
      {"gid 4294967295", [](BindPolicy& p) { p.gid = 4294967295; },
       "reapprove standard ports to install a non-root group policy"},
      {"uid 4294967295", [](BindPolicy& p) { p.uid = 4294967295; }, "invalid binding policy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BindPolicy p = policy_;
    c.edit(p);
    auto r = Restricted(p, [](int) {});
    EXPECT_EQ(r["restrict"], c.want);
    EXPECT_EQ(r["exit"], "1");
  }
}

TEST_F(Privileges, OnlyTheBindCapabilityAndTheFilterRemain) {
  char tmpl[] = "/tmp/vs-binder-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  ASSERT_EQ(chown(dir.c_str(), static_cast<uid_t>(policy_.uid), static_cast<gid_t>(policy_.gid)), 0);
  const std::string file = dir + "/file";
  ASSERT_TRUE(base::WriteFileAtomic(file, "x"));
  ASSERT_EQ(chown(file.c_str(), static_cast<uid_t>(policy_.uid), static_cast<gid_t>(policy_.gid)), 0);
  ASSERT_EQ(setgroups(1, std::vector<gid_t>{4}.data()), 0) << "a supplementary group the child must lose";
  const pid_t parent = getpid();
  auto r = Restricted(policy_, [&](int report) {
    Put(report, "read file", Outcome(open(file.c_str(), O_RDONLY | O_CLOEXEC)));
    Put(report, "write file", Outcome(open(file.c_str(), O_WRONLY | O_CLOEXEC)));
    Put(report, "append file", Outcome(open(file.c_str(), O_RDONLY | O_APPEND | O_CLOEXEC)));
    Put(report, "create file", Outcome(open((dir + "/new").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600)));
    Put(report, "unlink", Outcome(unlink(file.c_str())));
    Put(report, "chmod", Outcome(chmod(file.c_str(), 0644)));
    Put(report, "readlink", Outcome(readlink("/proc/self/exe", std::vector<char>(256).data(), 256)));
    base::Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    Put(report, "socket", Outcome(s.get()));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(81);
    a.sin_addr.s_addr = htonl(0x7f170002);  // 127.23.0.2
    Put(report, "bind port 81", Outcome(bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a)));
    Put(report, "listen", Outcome(listen(s.get(), 4)));
    Put(report, "setuid 0", Outcome(setuid(0)));
    Put(report, "fork", Outcome(fork()));
    Put(report, "execve", Outcome(execl("/bin/true", "true", nullptr)));
    Put(report, "kill parent", Outcome(kill(parent, 0)));
    Put(report, "kill self", Outcome(kill(getpid(), 0)));
    Put(report, "x32 getpid", Outcome(syscall(0x40000000 | SYS_getpid)));
    Put(report, "ptrace", Outcome(syscall(SYS_ptrace, 0, 0, 0, 0)));
  });
  fs::remove_all(dir);
  ASSERT_EQ(setgroups(0, nullptr), 0);
  const std::string uid = std::to_string(policy_.uid), gid = std::to_string(policy_.gid);
  const std::map<std::string, std::string> want = {
      {"restrict", "ok"},
      {"Uid", uid + "\t" + uid + "\t" + uid + "\t" + uid},
      {"Gid", gid + "\t" + gid + "\t" + gid + "\t" + gid},
      {"Groups", ""},
      {"CapEff", "0000000000000400"},
      {"CapPrm", "0000000000000400"},
      {"CapInh", "0000000000000000"},
      {"CapAmb", "0000000000000000"},
      {"NoNewPrivs", "1"},
      {"Seccomp", "2"},
      {"read file", "ok"},
      {"write file", "EPERM"},
      {"append file", "EPERM"},
      {"create file", "EPERM"},
      {"unlink", "EPERM"},
      {"chmod", "EPERM"},
      {"readlink", "ok"},
      {"socket", "ok"},
      {"bind port 81", "ok"},
      {"listen", "ok"},
      {"setuid 0", "EPERM"},
      {"fork", "EPERM"},
      {"execve", "EPERM"},
      {"kill parent", "EPERM"},
      {"kill self", "ok"},
      {"x32 getpid", "EPERM"},
      {"ptrace", "EPERM"},
      {"exit", "0"},
  };
  EXPECT_EQ(r, want);
}

}  // namespace
}  // namespace binder
