// The worker processes of the host: the worker program and engine files, boot failures, the
// self-test cache, the supervisor, coverage and datagram calls, with the real worker (or a
// script standing in for one).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/strings.h"
#include "core/enginehost/host_fixture.h"

namespace core {
namespace {

namespace fs = std::filesystem;

// A frame as printf(1) octal escapes.
std::string PrintfFrame(const std::string& payload) {
  std::string bytes;
  const uint32_t n = static_cast<uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((n >> shift) & 0xff);
  bytes += payload;
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("\\{:03o}", c);
  return out;
}

class WorkerTest : public HostTest {
 protected:
  // A worker that answers the boot with this reply and then reads its input to the end.
  std::string Answering(const std::string& reply_json) {
    return Script("answering", "printf '" + PrintfFrame(reply_json) + "'\nexec /bin/cat >/dev/null");
  }
  std::string Engine() { return *ReadEngineFile(TestEngine()); }
};

TEST_F(WorkerTest, TheWorkerProgramMustBeARegularFile) {
  const std::string missing = "isolated engine worker is missing; repair the application installation";
  EXPECT_EQ(NewIsolatedEngineHost({}, root_ + "/absent").error().Message(), missing);
  fs::create_directories(root_ + "/dir");
  EXPECT_EQ(NewIsolatedEngineHost({}, root_ + "/dir").error().Message(), missing);
  fs::create_symlink(WorkerPath(), root_ + "/link");
  EXPECT_TRUE(NewIsolatedEngineHost({}, root_ + "/link"));
}

TEST_F(WorkerTest, ANewHostRemovesTheDirectoriesCrashedServicesLeft) {
  auto done = base::Spawn({.path = "/bin/true", .args = {"true"}});
  ASSERT_TRUE(done);
  const pid_t gone = done->Pid();
  ASSERT_TRUE(done->Wait());
  const std::string dead = std::to_string(gone), alive = std::to_string(getpid());
  const struct {
    std::string name;
    bool directory;
    bool removed;
  } rows[] = {
      {"vellastone-engine-" + dead + "-1111111111", true, true},
      {"vellastone-engine-4444444444", true, true},  // of a release that named no service
      {"vellastone-engine-" + alive + "-2222222222", true, false},
      {"vellastone-engine-" + dead + "-3333333333", true, false},  // its worker still runs
      {"vellastone-engine-" + dead + "-5555555555", false, false},
      {"vellastone-engine-" + dead + "-6666666666", true, false},  // another account's
      {"other-" + dead, true, false},
  };
  for (const auto& row : rows) {
    const std::string path = tmp_ + "/" + row.name;
    if (row.directory) {
      ASSERT_TRUE(fs::create_directory(path)) << path;
    } else {
      std::ofstream(path) << "x";
    }
  }
  ASSERT_EQ(chown((tmp_ + "/vellastone-engine-" + dead + "-6666666666").c_str(), 65534, 65534), 0);
  base::SpawnOptions inside{.path = "/bin/sleep", .args = {"sleep", "30"}};
  inside.dir = tmp_ + "/vellastone-engine-" + dead + "-3333333333";
  auto worker = base::Spawn(inside);
  ASSERT_TRUE(worker);

  Host();
  for (const auto& row : rows) EXPECT_EQ(fs::exists(tmp_ + "/" + row.name), !row.removed) << row.name;
  worker->Kill(SIGKILL);
  (void)worker->Wait();
  for (const auto& row : rows) fs::remove_all(tmp_ + "/" + row.name);
}

TEST_F(WorkerTest, EngineFilesAndBundles) {
  const std::string limit = "engine must be a regular file of at most 16 MiB";
  const std::string path = root_ + "/engine.wasm";
  fs::resize_file((std::ofstream(path), path), 16 << 20);
  EXPECT_EQ(ReadEngineFile(path)->size(), 16u << 20);
  fs::resize_file(path, (16 << 20) + 1);
  EXPECT_EQ(ReadEngineFile(path).error().Message(), limit);
  EXPECT_EQ(ReadEngineFile(root_).error().Message(), limit);
  fs::resize_file(path, 0);
  EXPECT_EQ(ReadEngineFile(path)->size(), 0u);

  EngineHost& h = Host();
  EXPECT_EQ(h.ValidateLimits(path, {}).error().Message(), "invalid engine size");
  const std::string big(16 << 20, 'x');
  const struct {
    std::vector<std::string> engines;
    bool routing;
    const char* error;
  } cases[] = {
      {{}, true, "invalid shared engine count"},
      {{"a", "b"}, false, "invalid shared engine count"},
      {{"a", "b", "c", "d", "e"}, true, "invalid shared engine count"},
      {{"a", ""}, true, "invalid engine size"},
      {{big, big, "x"}, true, "shared engine artifacts exceed 32 MiB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EngineHostPeer::StartBundle(h, c.engines, c.routing).error().Message(), c.error) << c.error;
  }
  // 32 MiB together boot: a routed worker compiles only the engine of the route it chooses.
  auto both = EngineHostPeer::StartBundle(h, {big, big}, true);
  ASSERT_TRUE(both) << both.error().Message();
  ASSERT_TRUE(EngineHostPeer::Track(h, *both));
  EngineHostPeer::Release(h, *both);
}

TEST_F(WorkerTest, BootFailuresLeaveNothingBehind) {
  EngineHost& a = HostWith(Answering(R"({"kind":"ready","version":4})"));
  EXPECT_EQ(EngineHostPeer::StartBundle(a, {Engine()}, false).error().Message(), "incompatible engine worker");
  EngineHost& b = HostWith(Answering(R"({"error":"incompatible worker interface"})"));
  EXPECT_EQ(EngineHostPeer::StartBundle(b, {Engine()}, false).error().Message(),
            "engine worker: incompatible worker interface");
  EngineHost& c = HostWith(Answering(R"({"error":")" + std::string(600, 'e') + R"("})"));
  EXPECT_EQ(EngineHostPeer::StartBundle(c, {Engine()}, false).error().Message(), "engine worker: " + std::string(512, 'e'));
  EngineHost& d = HostWith(Script("garbage", "printf 'nonsense'\nexec /bin/cat >/dev/null"));
  EXPECT_EQ(EngineHostPeer::StartBundle(d, {Engine()}, false).error().Message(),
            "isolated engine stopped or returned invalid output");
  // TearDown checks that no process and no directory of these workers remain.
}

// A worker's end never leaves a SIGCHLD queued for the process, even when the thread that
// started it blocks SIGCHLD, as a thread does while it starts a process: a queued SIGCHLD
// interrupts another thread's socket call that has a time-out.
TEST_F(WorkerTest, AWorkersEndLeavesNoSignalQueued) {
  // Blocked before the host is made, so that no thread of the test takes a queued SIGCHLD.
  sigset_t chld, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &chld, &old), 0);
  EngineHost& h = Host();
  auto w = EngineHostPeer::StartBundle(h, {Engine()}, false);
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_EQ(ChildProcesses().size(), 1u);
  (*w)->Close();
  sigset_t pending;
  sigpending(&pending);
  const bool queued = sigismember(&pending, SIGCHLD) == 1;
  const timespec now{0, 0};
  while (sigtimedwait(&chld, nullptr, &now) == SIGCHLD) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_FALSE(queued) << "the worker's SIGCHLD was queued for the process";
}

TEST_F(WorkerTest, ATrackedWorkerOfAStoppedHostIsClosed) {
  EngineHost& h = Host();
  auto w = EngineHostPeer::StartBundle(h, {Engine()}, false);
  ASSERT_TRUE(w) << w.error().Message();
  const std::string dir = (*w)->Dir();
  EXPECT_TRUE(fs::exists(dir));
  h.Close();
  EXPECT_EQ(EngineHostPeer::Track(h, *w).error().Message(), "engine host is stopped");
  EXPECT_TRUE((*w)->Done());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(h.ReleaseIdle());
}

TEST_F(WorkerTest, SelfTestsAreRememberedByEngineAndEffectiveLimits) {
  const std::string starts = root_ + "/starts";
  EngineHost& h = HostWith(Script("counting", "echo start >> " + starts + "\nexec " + WorkerPath()));
  const auto started = [&] {
    std::ifstream in(starts);
    return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
  };
  ASSERT_TRUE(h.ValidateLimits(TestEngine(), {}));
  ASSERT_TRUE(h.ValidateLimits(TestEngine(), {64, 2000, 4, 120, 128, 256, 128}));
  EXPECT_EQ(started(), 1);
  engineipc::Limits two;
  two.maxSessions = 2;
  ASSERT_TRUE(h.ValidateLimits(TestEngine(), two));
  EXPECT_EQ(started(), 2);
  engineipc::Limits bad;
  bad.memoryMiB = 8;
  EXPECT_EQ(h.ValidateLimits(TestEngine(), bad).error().Message(), "module resource limits are outside the allowed range");
  // An engine that fails its boot is not remembered: every attempt runs it again.
  const std::string broken = root_ + "/broken.wasm";
  std::ofstream(broken) << "not wasm";
  EXPECT_EQ(h.ValidateLimits(broken, {}).error().Message().rfind("engine worker: ", 0), 0u);
  EXPECT_FALSE(h.ValidateLimits(broken, {}));
  EXPECT_EQ(started(), 4);
  EXPECT_EQ(h.ActiveWorkers(), 0);
}

// The processors that the threads of a process may run on, one Cpus_allowed_list per thread.
std::vector<std::string> ThreadProcessors(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Cpus_allowed_list:")) out.push_back(std::string(base::TrimSpace(line.substr(18))));
    }
  }
  return out;
}

// A process's environment, one entry a string.
std::vector<std::string> Environment(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> out;
  for (std::string entry; std::getline(in, entry, '\0');) out.push_back(entry);
  return out;
}

// A copy serves its session with its origin's libraries bound at load; a fresh worker, which
// makes only its own first calls, binds them as it goes.
TEST_F(WorkerTest, AnOriginsCopiesRunWithTheLibrariesBoundAtLoad) {
  EngineHost& h = Host();
  const Module m = TestModule("echo", {{"banner", "up\n"}});
  const int port = Listen(m);
  const std::vector<std::string> runtime = {"VELLASTONE_WORKER_PROCESSORS=1", "VELLASTONE_WORKER_MEMORY_MIB=96"};
  for (const bool ahead : {false, true}) {
    if (ahead) {
      h.KeepAhead({{m.id, {m.engineFile}, false, m.limits}});
      for (int i = 0; i < 2000 && h.WaitingAhead() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(h.WaitingAhead(), 1u);
    }
    Client c(port);
    ASSERT_EQ(c.Read(3), "up\n");
    const std::vector<pid_t> workers = ChildProcesses();
    ASSERT_FALSE(workers.empty());
    std::vector<std::string> expected = runtime;
    if (ahead) expected.push_back("LD_BIND_NOW=1");
    for (pid_t w : workers) EXPECT_EQ(Environment(w), expected) << (ahead ? "copy " : "fresh worker ") << w;
    c.Close();
    Results(ahead ? 2 : 1);
  }
  h.KeepAhead({});
}

// Every thread of a session's worker runs on one processor, the same for all, in a worker started
// afresh as in a copy of an origin booted ahead.
TEST_F(WorkerTest, EveryWorkerThreadRunsOnOneProcessor) {
  EngineHost& h = Host();
  const Module m = TestModule("echo", {{"banner", "up\n"}});
  const int port = Listen(m);
  for (const bool ahead : {false, true}) {
    const std::string name = ahead ? "copy" : "fresh worker";
    if (ahead) {
      h.KeepAhead({{m.id, {m.engineFile}, false, m.limits}});
      for (int i = 0; i < 2000 && h.WaitingAhead() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(h.WaitingAhead(), 1u);
    }
    Client c(port);
    ASSERT_EQ(c.Read(3), "up\n") << name;
    const std::vector<pid_t> workers = ChildProcesses();
    ASSERT_FALSE(workers.empty()) << name;
    size_t most_threads = 0;
    for (pid_t w : workers) {
      const std::vector<std::string> threads = ThreadProcessors(w);
      most_threads = std::max(most_threads, threads.size());
      for (const std::string& cpus : threads) {
        EXPECT_EQ(cpus.find_first_of(",-"), std::string::npos) << name << " " << w << ": " << cpus;
        EXPECT_EQ(cpus, threads[0]) << name << " " << w;
      }
    }
    EXPECT_GE(most_threads, 2u) << name << ": the session's reader thread";
    c.Close();
    Results(ahead ? 2 : 1);
  }
  h.KeepAhead({});
}

TEST_F(WorkerTest, TheSupervisorKillsAWorkerOverItsBudget) {
  EngineHostOptions o;
  o.memoryBudget = 1 << 20;
  HostWith(WorkerPath(), std::move(o));
  const int port = Listen(TestModule("greedy"));
  Client c(port);
  EXPECT_TRUE(c.Closed());
  const auto results = Results(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0] == "isolated module ended unexpectedly or reached a resource limit" ||
              results[0] == "isolated engine stopped or returned invalid output")
      << results[0];
  const auto coverage = host_->Coverage();
  EXPECT_EQ(coverage["resourceStops"], 1);
  EXPECT_EQ(coverage["error"], true);
  EXPECT_EQ(coverage["limited"], true);
  const int64_t at = coverage["lastRejection"];
  EXPECT_EQ(host_->CoverageAt(at + 89)["error"], true);
  EXPECT_EQ(host_->CoverageAt(at + 90)["error"], false);
  EXPECT_EQ(host_->CoverageAt(at + 90)["limited"], false);

  // The maintenance task's monitor records the stop once.
  CoverageMonitor monitor;
  const auto log = diagnostics::New(data_, "service");
  monitor.Check(host_.get(), log, base::Now());
  auto text = diagnostics::Read(data_);
  ASSERT_TRUE(text);
  EXPECT_NE(text->text.find(R"("code":"decoy.throttled")"), std::string::npos) << text->text;
  EXPECT_NE(text->text.find(R"("errors":1)"), std::string::npos) << text->text;
}

TEST_F(WorkerTest, CoverageMonitorNeedsThreeRejectionsOrAStop) {
  EngineHost& h = HostWith("/bin/true");
  const auto log = diagnostics::New(data_, "service");
  const auto refuse = [&](int n) {
    for (int i = 0; i < n; ++i) (void)EngineHostPeer::AcquireClass(h, "m", "", "", {64, 2000, 1, 120, 128, 256, 128});
  };
  auto held = EngineHostPeer::TryAcquireClass(h, "m", "", "", {64, 2000, 1, 120, 128, 256, 128});
  ASSERT_TRUE(held);
  CoverageMonitor monitor;
  const base::Time t0 = base::Time::FromUnix(1'800'000'000);
  refuse(2);
  monitor.Check(&h, log, t0);
  refuse(1);
  monitor.Check(&h, log, t0.Add(std::chrono::seconds(30)));
  EXPECT_FALSE(diagnostics::Read(data_)->text.find("decoy.throttled") != std::string::npos) << "forgotten, not carried";
  refuse(3);
  monitor.Check(&h, log, t0.Add(std::chrono::seconds(60)));
  const std::string text = diagnostics::Read(data_)->text;
  EXPECT_NE(text.find(R"("count":3)"), std::string::npos) << text;
  refuse(5);
  monitor.Check(&h, log, t0.Add(std::chrono::seconds(90)));
  EXPECT_EQ(diagnostics::Read(data_)->count, 1) << "at most one record in 5 minutes";
  monitor.Check(nullptr, log, t0);
  EXPECT_EQ(Coverage(nullptr), base::json::Value({{"limited", true}}));
}

TEST_F(WorkerTest, DatagramsAnswerUnderTheOutputRules) {
  EngineHost& h = Host();
  const auto datagram = [&](std::string_view request, sdk::StringMap persona) {
    Module m = TestModule("snmp", std::move(persona));
    m.endpoints = {{"udp", 161}};
    return h.Datagram(service_.get_token(), request, "192.0.2.7", m, "127.0.0.1:161");
  };
  auto echo = datagram("ping", {});
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ(echo->data, "ping");

  const std::string exceeds = "datagram output exceeds limit";
  const std::string r300(300, 'q'), r299(299, 'q');
  EXPECT_TRUE(datagram(r300, {{"test", "write"}, {"bytes", "1200"}}));
  EXPECT_EQ(datagram(r300, {{"test", "write"}, {"bytes", "1201"}}).error().Message(), exceeds);
  EXPECT_EQ(datagram(r299, {{"test", "write"}, {"bytes", "1197"}}).error().Message(), exceeds);
  EXPECT_EQ(datagram("", {}).error().Message(), exceeds);
  EXPECT_EQ(datagram("x", {{"test", "events"}, {"count", "4"}})->events.size(), 4u);
  EXPECT_EQ(datagram("x", {{"test", "events"}, {"count", "5"}}).error().Message(), exceeds);
  EXPECT_EQ(datagram("x", {{"test", "frames"}, {"count", "1"}}).error().Message(), exceeds);
  EXPECT_EQ(datagram("x", {{"test", "simulation"}}).error().Message(), exceeds);
  EXPECT_EQ(datagram("x", {{"test", "passive"}}).error().Message(), exceeds);
  EXPECT_EQ(datagram("x", {{"test", "trap"}}).error().Message().rfind("engine worker: ", 0), 0u);
  EXPECT_EQ(h.ActiveWorkers(), 0);

  // Datagrams take "udp" places only, two at a time.
  std::vector<AdmissionSlot> udp;
  for (int i = 0; i < 2; ++i) {
    udp.push_back(*EngineHostPeer::TryAcquireClass(h, "u" + std::to_string(i), "10.0.0.9", kClassUDP));
  }
  EXPECT_EQ(datagram("ping", {}).error().Message(), "decoy worker capacity reserved for other services");
  EXPECT_EQ(h.Rejections(), 1);
}

}  // namespace
}  // namespace core
