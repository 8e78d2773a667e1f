#include "binder/privileges.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "base/file.h"
#include "base/strings.h"

namespace binder {
namespace {

namespace fs = std::filesystem;

// What a forked child reports: lines of "name=outcome", then its exit.
struct Report {
  std::map<std::string, std::string> lines;
  std::string status;  // of the child's /proc/<pid>/status, read while it waited
  int exit = -1;
};

std::string Outcome(long rc) {
  if (rc >= 0) return "ok";
  return errno == EPERM ? "EPERM" : base::SysText(errno);
}

// Forks a child that runs RestrictBinder with the policy and then body; the parent reads the
// child's status while it waits for the go.
Report Restricted(const BindPolicy& policy, std::function<void(int report)> body) {
  int report[2], go[2];
  EXPECT_EQ(pipe2(report, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(go, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    close(go[1]);
    auto restricted = RestrictBinder(policy);
    (void)base::WriteAll(report[1], restricted ? "restrict=ok\n" : "restrict=" + restricted.error().Message() + "\n");
    if (!restricted) _exit(1);
    char b;
    if (read(go[0], &b, 1) != 1) _exit(1);
    body(report[1]);
    _exit(0);
  }
  close(report[1]);
  close(go[0]);
  base::Fd r(report[0]), g(go[1]);
  Report out;
  auto line = [&] {
    std::string l;
    char c;
    while (read(r.get(), &c, 1) == 1 && c != '\n') l += c;
    return l;
  };
  const std::string first = line();
  out.lines["restrict"] = first.substr(first.find('=') + 1);
  if (out.lines["restrict"] == "ok") {
    out.status = base::ReadFileLimited("/proc/" + std::to_string(pid) + "/status", 1 << 16, "").value_or("");
    EXPECT_EQ(write(g.get(), "g", 1), 1);
    for (std::string l; !(l = line()).empty();) out.lines[l.substr(0, l.find('='))] = l.substr(l.find('=') + 1);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  out.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

std::string StatusField(const std::string& status, const std::string& key) {
  for (const std::string& l : base::Split(status, '\n')) {
    if (l.starts_with(key + ":")) return std::string(base::TrimSpace(l.substr(key.size() + 1)));
  }
  return "";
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
    Report r = Restricted(p, [](int) {});
    EXPECT_EQ(r.lines["restrict"], c.want);
    EXPECT_EQ(r.exit, 1);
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
  Report r = Restricted(policy_, [&](int report) {
    auto put = [&](const std::string& name, const std::string& outcome) {
      (void)base::WriteAll(report, name + "=" + outcome + "\n");
    };
    put("read file", Outcome(open(file.c_str(), O_RDONLY | O_CLOEXEC)));
    put("write file", Outcome(open(file.c_str(), O_WRONLY | O_CLOEXEC)));
    put("append file", Outcome(open(file.c_str(), O_RDONLY | O_APPEND | O_CLOEXEC)));
    put("create file", Outcome(open((dir + "/new").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600)));
    put("unlink", Outcome(unlink(file.c_str())));
    put("chmod", Outcome(chmod(file.c_str(), 0644)));
    put("readlink", Outcome(readlink("/proc/self/exe", std::vector<char>(256).data(), 256)));
    base::Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    put("socket", Outcome(s.get()));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(81);
    a.sin_addr.s_addr = htonl(0x7f170002);  // 127.23.0.2
    put("bind port 81", Outcome(bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a)));
    put("listen", Outcome(listen(s.get(), 4)));
    put("setuid 0", Outcome(setuid(0)));
    put("fork", Outcome(fork()));
    put("execve", Outcome(execl("/bin/true", "true", nullptr)));
    put("kill parent", Outcome(kill(parent, 0)));
    put("kill self", Outcome(kill(getpid(), 0)));
    put("x32 getpid", Outcome(syscall(0x40000000 | SYS_getpid)));
    put("ptrace", Outcome(syscall(SYS_ptrace, 0, 0, 0, 0)));
  });
  fs::remove_all(dir);
  ASSERT_EQ(setgroups(0, nullptr), 0);
  ASSERT_EQ(r.lines["restrict"], "ok");
  const std::string uid = std::to_string(policy_.uid), gid = std::to_string(policy_.gid);
  EXPECT_EQ(StatusField(r.status, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(StatusField(r.status, "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
  EXPECT_EQ(StatusField(r.status, "Groups"), "");
  EXPECT_EQ(StatusField(r.status, "CapEff"), "0000000000000400");
  EXPECT_EQ(StatusField(r.status, "CapPrm"), "0000000000000400");
  EXPECT_EQ(StatusField(r.status, "CapInh"), "0000000000000000");
  EXPECT_EQ(StatusField(r.status, "CapAmb"), "0000000000000000");
  EXPECT_EQ(StatusField(r.status, "NoNewPrivs"), "1");
  EXPECT_EQ(StatusField(r.status, "Seccomp"), "2");
  const std::map<std::string, std::string> want = {
      {"restrict", "ok"},         {"read file", "ok"},     {"write file", "EPERM"},  {"append file", "EPERM"},
      {"create file", "EPERM"},   {"unlink", "EPERM"},     {"chmod", "EPERM"},       {"readlink", "ok"},
      {"socket", "ok"},           {"bind port 81", "ok"},  {"listen", "ok"},         {"setuid 0", "EPERM"},
      {"fork", "EPERM"},          {"execve", "EPERM"},     {"kill parent", "EPERM"}, {"kill self", "ok"},
      {"x32 getpid", "EPERM"},    {"ptrace", "EPERM"},
  };
  EXPECT_EQ(r.lines, want);
  EXPECT_EQ(r.exit, 0);
}

}  // namespace
}  // namespace binder
