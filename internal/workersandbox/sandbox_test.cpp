#include "workersandbox/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "workersandbox/filter_rules.h"
#include "workersandbox/usage.h"

namespace workersandbox {
namespace {

struct Child {
  pid_t pid = -1;
  base::Fd report;  // what the child wrote
  base::Fd go;      // the child waits for a byte here before its checks
};

// Forks a child that sets the runtime limits and enters the sandbox as the worker does, waits for
// the parent's go, runs body with descriptors for its report and for the parent's further
// bytes, and exits 0.
Child Sandboxed(std::function<void(int report, int go)> body, bool origin = false) {
  int report[2], go[2];
  EXPECT_EQ(pipe2(report, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(go, O_CLOEXEC), 0);
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    close(report[0]);
    close(go[1]);
    SetRuntimeLimits(/*pin=*/!origin);
    if (auto entered = Enter(origin); !entered) {
      (void)base::WriteAll(report[1], "enter: " + entered.error().Message() + "\n");
      _exit(1);
    }
    (void)base::WriteAll(report[1], "entered\n");
    char b;
    if (read(go[0], &b, 1) != 1) _exit(1);
    body(report[1], go[0]);
    _exit(0);
  }
  close(report[1]);
  close(go[0]);
  c.report.reset(report[0]);
  c.go.reset(go[1]);
  return c;
}

std::string Line(int fd) {
  std::string line;
  char ch;
  while (read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

// The outcome of one system call as the child reports it: "ok" or the errno's name.
std::string Outcome(long rc) {
  if (rc >= 0) return "ok";
  switch (errno) {
    case EPERM: return "EPERM";
    case ENOSYS: return "ENOSYS";
    case EMFILE: return "EMFILE";
    case ENOMEM: return "ENOMEM";
    default: return base::SysText(errno);
  }
}

void Report(int fd, const std::string& name, const std::string& outcome) {
  (void)base::WriteAll(fd, name + "=" + outcome + "\n");
}

// The child's "name=outcome" lines until its report ends.
std::map<std::string, std::string> Reports(int fd) {
  std::map<std::string, std::string> got;
  for (std::string line; !(line = Line(fd)).empty();) {
    const size_t eq = line.find('=');
    got[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return got;
}

int WaitExit(pid_t pid, int& sig) {
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ProcStatus(pid_t pid, const std::string& key) {
  auto text = base::ReadFileLimited("/proc/" + std::to_string(pid) + "/status", 1 << 16, "too large");
  if (!text) return "";
  for (const std::string& line : base::Split(*text, '\n')) {
    if (line.starts_with(key + ":")) return std::string(base::TrimSpace(line.substr(key.size() + 1)));
  }
  return "";
}

// The processors the calling thread may run on, as "<count>@<the one it runs on>".
std::string Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return base::SysText(errno);
  return std::to_string(CPU_COUNT(&set)) + "@" + std::to_string(sched_getcpu());
}

// Tries to run the calling thread on every processor there is.
std::string Widen() {
  cpu_set_t all;
  CPU_ZERO(&all);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &all);
  return Outcome(sched_setaffinity(0, sizeof all, &all));
}

// The processors of the calling thread and of a thread it starts, and what widening gives.
void ReportProcessors(int report, const std::string& who) {
  const std::string mine = Processors();
  std::string thread;
  StartThread([&] { thread = Processors(); }).join();
  Report(report, who, mine + (thread == mine ? "" : " thread " + thread) + " widen " + Widen());
}

int AllowedProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  return CPU_COUNT(&set);
}

// The program made at build time is the one the rules make for this process now, so that a
// changed rule or library cannot leave the worker with a stale filter. (For process id 1, which
// a worker never has, the library would share the test with the socket pair's AF_UNIX.)
TEST(Sandbox, TheBuiltFilterProgramIsTheRulesProgram) {
  for (bool origin : {false, true}) {
    for (pid_t pid : {getpid(), pid_t{2}, pid_t{4194304}}) {
      auto made = syscallfilter::Program(FilterRules(pid, origin));
      ASSERT_TRUE(made) << made.error().Message();
      const std::vector<sock_filter> built = FilterProgramFor(pid, origin);
      ASSERT_EQ(built.size(), made->size());
      EXPECT_EQ(std::memcmp(built.data(), made->data(), built.size() * sizeof(sock_filter)), 0) << pid;
    }
  }
  EXPECT_GT(kFilterTemplate.pidSlotCount, 0u);
  EXPECT_GT(kOriginFilterTemplate.pidSlotCount, 0u);
  auto forked = syscallfilter::Program(ForkedRules(), SCMP_ACT_ALLOW);
  ASSERT_TRUE(forked) << forked.error().Message();
  ASSERT_EQ(kForkedFilter.size, forked->size());
  EXPECT_EQ(std::memcmp(kForkedFilter.program, forked->data(), forked->size() * sizeof(sock_filter)), 0);
}

// An origin may fork copies of itself, in the C library's way only; a copy, once it has entered
// its own narrower filter, holds no more than any worker: no copies of its own, no descriptor
// passing, no signal to its origin.
TEST(Sandbox, AnOriginForksCopiesThatHoldNoMoreThanAWorker) {
  Child c = Sandboxed(
      [](int report, int) {
        Report(report, "origin clone parent", Outcome(syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0, 0, 0, 0)));
        Report(report, "origin socket", Outcome(socket(AF_INET, SOCK_STREAM, 0)));
        const pid_t origin = getpid();
        const pid_t copy = fork();
        if (copy == 0) {
          if (auto entered = EnterForked(); !entered) {
            Report(report, "copy", "enter: " + entered.error().Message());
            _exit(1);
          }
          Report(report, "copy fork", Outcome(fork()));
          Report(report, "copy dup2", Outcome(dup2(report, 100)));
          Report(report, "copy fchdir", Outcome(fchdir(report)));
          Report(report, "copy kill origin", Outcome(kill(origin, 0)));
          Report(report, "copy pidfd_open", Outcome(syscall(SYS_pidfd_open, origin, 0)));
          struct msghdr msg = {};
          Report(report, "copy recvmsg", Outcome(recvmsg(report, &msg, MSG_DONTWAIT)));
          Report(report, "copy seccomp", Outcome(syscall(SYS_seccomp, 0xff, 0, nullptr)));
          std::string thread = "not run";
          std::thread([&] { thread = "ok"; }).join();
          Report(report, "copy thread", thread);
          _exit(0);
        }
        Report(report, "origin fork", Outcome(copy));
        if (copy > 0) {
          int status = 0;
          Report(report, "copy exit", Outcome(waitpid(copy, &status, 0)) + " " + std::to_string(status));
        }
      },
      /*origin=*/true);
  EXPECT_EQ(Line(c.report.get()), "entered");
  ASSERT_EQ(write(c.go.get(), "g", 1), 1);
  const std::map<std::string, std::string> got = Reports(c.report.get());
  const std::map<std::string, std::string> want = {
      {"origin clone parent", "EPERM"}, {"origin socket", "EPERM"},    {"origin fork", "ok"},
      {"copy fork", "EPERM"},           {"copy dup2", "EPERM"},        {"copy kill origin", "EPERM"}, {"copy fchdir", "EPERM"},
      {"copy pidfd_open", "EPERM"},     {"copy recvmsg", "EPERM"},     {"copy seccomp", "EPERM"},
      {"copy thread", "ok"},            {"copy exit", "ok 0"},
  };
  EXPECT_EQ(got, want);
  int sig;
  EXPECT_EQ(WaitExit(c.pid, sig), 0);
}

// One processor for a worker and for each copy of an origin, its threads included, and no way
// to widen it; the origin itself keeps every processor, so that its copies spread.
TEST(Sandbox, AWorkerAndEachCopyRunOnOneProcessor) {
  Child worker = Sandboxed([](int report, int) { ReportProcessors(report, "worker"); });
  Child origin = Sandboxed(
      [](int report, int) {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof set, &set);
        Report(report, "origin", std::to_string(CPU_COUNT(&set)));
        const pid_t copy = fork();
        if (copy == 0) {
          if (!EnterForked()) _exit(1);
          ReportProcessors(report, "copy");
          _exit(0);
        }
        int status = 0;
        waitpid(copy, &status, 0);
      },
      /*origin=*/true);
  for (Child* c : {&worker, &origin}) {
    EXPECT_EQ(Line(c->report.get()), "entered");
    ASSERT_EQ(write(c->go.get(), "g", 1), 1);
  }
  const std::map<std::string, std::string> got = Reports(worker.report.get());
  const std::map<std::string, std::string> copied = Reports(origin.report.get());
  ASSERT_TRUE(got.contains("worker"));
  EXPECT_TRUE(got.at("worker").starts_with("1@")) << got.at("worker");
  EXPECT_TRUE(got.at("worker").ends_with(" widen EPERM")) << got.at("worker");
  EXPECT_EQ(got.at("worker").find("thread"), std::string::npos) << "a thread ran elsewhere: " << got.at("worker");
  ASSERT_TRUE(copied.contains("copy"));
  EXPECT_EQ(copied.at("origin"), std::to_string(AllowedProcessors()));
  EXPECT_TRUE(copied.at("copy").starts_with("1@")) << copied.at("copy");
  EXPECT_TRUE(copied.at("copy").ends_with(" widen EPERM")) << copied.at("copy");
  EXPECT_EQ(copied.at("copy").find("thread"), std::string::npos) << copied.at("copy");
  for (Child* c : {&worker, &origin}) {
    int sig;
    EXPECT_EQ(WaitExit(c->pid, sig), 0);
  }
}

// A worker runs at most 32 threads, its main thread included: the 33rd ends it with status 1
// before it runs. Threads that ended free their places, and a copy of an origin counts its own
// threads only (the fork left it one), however many its origin runs.
TEST(Sandbox, TheThirtyThirdThreadEndsTheWorker) {
  for (const int origin_threads : {-1, 0, 3}) {
    const bool copy = origin_threads >= 0;
    const std::string name = copy ? "copy of an origin with " + std::to_string(origin_threads) + " threads" : "worker";
    Child c = Sandboxed(
        [origin_threads, copy](int report, int) {
          // Threads that never end: they wait for a byte that never comes.
          int never[2];
          if (pipe2(never, O_CLOEXEC) != 0) _exit(2);
          const auto hold = [&] {
            return StartThread([fd = never[0]] {
              char b;
              (void)!read(fd, &b, 1);
            });
          };
          std::vector<std::thread> held;
          for (int i = 0; i < origin_threads; ++i) held.push_back(hold());
          if (copy) {
            const pid_t pid = fork();
            if (pid > 0) {
              int status = 0;
              waitpid(pid, &status, 0);
              Report(report, "exit", std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
              _exit(0);
            }
            if (!EnterForked()) _exit(2);
            // The origin's threads are not the copy's.
            for (auto& t : held) t.detach();
            held.clear();
          }
          for (int i = 0; i < 40; ++i) StartThread([] {}).join();
          std::vector<std::thread> mine;
          for (int i = 0; i < 31; ++i) mine.push_back(hold());
          Report(report, "running", std::to_string(mine.size() + 1));
          StartThread([report] { Report(report, "33rd", "ran"); }).join();
          Report(report, "33rd", "returned");
          _exit(0);
        },
        /*origin=*/copy);
    EXPECT_EQ(Line(c.report.get()), "entered") << name;
    ASSERT_EQ(write(c.go.get(), "g", 1), 1);
    std::map<std::string, std::string> want = {{"running", "32"}};
    if (copy) want["exit"] = "1";
    EXPECT_EQ(Reports(c.report.get()), want) << name;
    int sig;
    EXPECT_EQ(WaitExit(c.pid, sig), copy ? 0 : 1) << name;
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// The heap's soft limit (the sanitizer has an allocator of its own): a worker whose heap grows
// past it keeps every allocation, and once it nears the limit the memory that freed blocks hold
// inside the heap goes back to the system. The service's entry may narrow the limit, never widen
// it.
TEST(Sandbox, AHeapNearItsSoftLimitGivesBackWhatIsFree) {
  const struct {
    const char* variable;  // kMemoryVariable's value; null: none
    int blocks;            // of 40 KiB, kept in the heap (below the mapping threshold)
    uint64_t limit;        // the soft limit that follows
  } rows[] = {
      {nullptr, 3000, 96ull << 20},
      {"48", 1400, 48ull << 20},
      {"200", 3000, 96ull << 20},
  };
  for (const auto& row : rows) {
    const std::string name = row.variable ? row.variable : "no entry";
    if (row.variable) setenv(kMemoryVariable, row.variable, 1);
    Child c = Sandboxed([blocks = row.blocks](int report, int go) {
      // Every other block freed: what is free lies between blocks in use, where no trim of the
      // heap's end reaches it.
      std::vector<char*> kept;
      bool all = true;
      for (int i = 0; i < blocks; ++i) {
        char* p = static_cast<char*>(malloc(40 << 10));
        all = all && p;
        if (p) memset(p, 1, 40 << 10);
        kept.push_back(p);
      }
      for (int i = 0; i < blocks; i += 2) free(kept[i]);
      Report(report, "allocated", all ? "all" : "not all");
      char b;
      if (read(go, &b, 1) != 1) _exit(1);
      ReclaimNearMemoryLimit();
      Report(report, "reclaimed", "yes");
      if (read(go, &b, 1) != 1) _exit(1);
    });
    unsetenv(kMemoryVariable);
    EXPECT_EQ(Line(c.report.get()), "entered") << name;
    ASSERT_EQ(write(c.go.get(), "g", 1), 1);
    EXPECT_EQ(Line(c.report.get()), "allocated=all") << name;
    auto before = Usage(c.pid);
    ASSERT_TRUE(before);
    EXPECT_GT(before->residentBytes, row.limit) << name << ": the heap did not pass the limit";
    ASSERT_EQ(write(c.go.get(), "g", 1), 1);
    EXPECT_EQ(Line(c.report.get()), "reclaimed=yes") << name;
    auto after = Usage(c.pid);
    ASSERT_TRUE(after);
    EXPECT_LT(after->residentBytes, row.limit) << name << ": " << before->residentBytes << " before";
    ASSERT_EQ(write(c.go.get(), "g", 1), 1);
    int sig;
    EXPECT_EQ(WaitExit(c.pid, sig), 0) << name;
  }
}
#endif

TEST(Sandbox, TheFilterRefusesWhatAWorkerMustNotDo) {
  Child c = Sandboxed([](int report, int) {
    const pid_t parent = getppid();
    Report(report, "open", Outcome(open("/proc/self/status", O_RDONLY | O_CLOEXEC)));
    Report(report, "socket", Outcome(socket(AF_INET, SOCK_STREAM, 0)));
    int pair[2];
    Report(report, "socketpair unix", Outcome(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair)));
    Report(report, "socketpair inet6", Outcome(socketpair(AF_INET6, SOCK_STREAM, 0, pair)));
    Report(report, "fork", Outcome(fork()));
    Report(report, "execve", Outcome(execl("/bin/true", "true", nullptr)));
    Report(report, "kill other", Outcome(kill(parent, 0)));
    Report(report, "kill self", Outcome(kill(getpid(), 0)));
    Report(report, "tgkill other", Outcome(syscall(SYS_tgkill, parent, parent, 0)));
    Report(report, "x32 getpid", Outcome(syscall(0x40000000 | SYS_getpid)));
    Report(report, "clone3", Outcome(syscall(SYS_clone3, nullptr, 0)));
    Report(report, "setuid", Outcome(setuid(0)));
    std::string thread = "not run";
    std::thread([&] { thread = Outcome(syscall(SYS_tgkill, getpid(), gettid(), 0)); }).join();
    Report(report, "thread", thread);
  });
  EXPECT_EQ(Line(c.report.get()), "entered");
  // Seen from outside: no new privileges, a filter, and no dumping.
  EXPECT_EQ(ProcStatus(c.pid, "NoNewPrivs"), "1");
  EXPECT_EQ(ProcStatus(c.pid, "Seccomp"), "2");
  ASSERT_EQ(write(c.go.get(), "g", 1), 1);
  const std::map<std::string, std::string> got = Reports(c.report.get());
  const std::map<std::string, std::string> want = {
      {"open", "EPERM"},        {"socket", "EPERM"},    {"fork", "EPERM"},
      {"execve", "EPERM"},      {"kill other", "EPERM"}, {"kill self", "ok"},
      {"tgkill other", "EPERM"}, {"x32 getpid", "EPERM"}, {"clone3", "ENOSYS"},
      {"setuid", "EPERM"},      {"thread", "ok"},
      {"socketpair unix", "ok"}, {"socketpair inet6", "EPERM"},
  };
  EXPECT_EQ(got, want);
  int sig;
  EXPECT_EQ(WaitExit(c.pid, sig), 0);
}

TEST(Sandbox, DescriptorsAndAddressSpaceAreBounded) {
  Child c = Sandboxed([](int report, int) {
    int fds = 0;
    long rc;
    while ((rc = fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0) ++fds;
    Report(report, "dup", Outcome(rc));
#if !defined(__SANITIZE_ADDRESS__)
    // 3 GiB of address space is more than the 2 GiB the worker may have.
    void* big = mmap(nullptr, 3ul << 30, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    Report(report, "mmap 3 GiB", Outcome(big == MAP_FAILED ? -1 : 0));
    void* fits = mmap(nullptr, 1ul << 30, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    Report(report, "mmap 1 GiB", Outcome(fits == MAP_FAILED ? -1 : 0));
#endif
    (void)fds;
  });
  EXPECT_EQ(Line(c.report.get()), "entered");
  const std::string limits = base::ReadFileLimited("/proc/" + std::to_string(c.pid) + "/limits", 1 << 16, "").value_or("");
  EXPECT_NE(limits.find("Max open files            32                   32"), std::string::npos) << limits;
  EXPECT_NE(limits.find("Max cpu time              15                   15"), std::string::npos) << limits;
  EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos) << limits;
  ASSERT_EQ(write(c.go.get(), "g", 1), 1);
  EXPECT_EQ(Line(c.report.get()), "dup=EMFILE");
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(Line(c.report.get()), "mmap 3 GiB=ENOMEM");
  EXPECT_EQ(Line(c.report.get()), "mmap 1 GiB=ok");
#endif
  int sig;
  EXPECT_EQ(WaitExit(c.pid, sig), 0);
}

TEST(Sandbox, ProcessorTimeEndsTheWorker) {
  Child c = Sandboxed([](int, int) {
    volatile uint64_t n = 0;
    for (;;) n = n + 1;
  });
  EXPECT_EQ(Line(c.report.get()), "entered");
  ASSERT_EQ(write(c.go.get(), "g", 1), 1);
  int sig;
  EXPECT_EQ(WaitExit(c.pid, sig), -1);
  EXPECT_TRUE(sig == SIGXCPU || sig == SIGKILL) << strsignal(sig);
}

}  // namespace
}  // namespace workersandbox
