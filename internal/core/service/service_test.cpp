#include "core/service/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <crypt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/file.h"
#include "core/ipc/ipc.h"
#include "httpserver/httpserver.h"

namespace core {
namespace {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vs-svc-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto store = OpenStore(dir_);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
  }
  void TearDown() override {
    service_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  Service& Make() {
    auto s = Service::NewServiceWithEngineWorker(*store_, std::string(std::getenv("VS_BIN_DIR")) + "/vellastone-engine-worker");
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      std::abort();
    }
    service_ = std::move(*s);
    return *service_;
  }
  static Event Sample(int i) {
    Event e;
    e.kind = "connection";
    e.summary = "Sample " + std::to_string(i);
    e.severity = "low";
    e.sourceIp = "192.0.2." + std::to_string(1 + i % 200);
    e.moduleId = "redis";
    e.destination = "127.0.0.1:6379";
    return e;
  }
  std::string dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Service> service_;
};

TEST_F(ServiceTest, NeedsAWorker) {
  auto none = Service::NewServiceWithEngineWorker(*store_, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "engine worker path required");
  auto missing = Service::NewServiceWithEngineWorker(*store_, "/nonexistent/vellastone-engine-worker");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "isolated engine worker is missing; repair the application installation");
}

TEST_F(ServiceTest, CloseStoresEveryQueuedEventAndDiscardsLaterOnes) {
  Service& s = Make();
  for (int i = 0; i < 300; ++i) s.Emit(Sample(i));
  s.Close();
  s.Emit(Sample(999));
  s.Close();  // a second call returns at once
  EXPECT_EQ(s.Dropped(), 0);
  auto reopened = OpenStore(dir_);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->Stats().events, 300);
}

TEST_F(ServiceTest, SnapshotMasksChannelSecretsAndShowsDecoyStatus) {
  Config cfg = DefaultConfig();
  Notification hook;
  hook.id = "hook";
  hook.kind = "webhook";
  hook.name = "Hook";
  hook.url = "https://hooks.example.invalid/secret-path";
  cfg.notifications.push_back(hook);
  ASSERT_TRUE(store_->Set("config", cfg));
  Service& s = Make();
  const Config snap = s.SnapshotConfig();
  for (const Notification& n : snap.notifications) {
    if (n.id == "hook") EXPECT_EQ(n.url, "********");
    if (n.kind == "desktop") EXPECT_EQ(n.password, "");
  }
  for (const Module& m : snap.modules) {
    if (m.enabled) {
      EXPECT_EQ(m.status, "paused") << m.id;
      EXPECT_EQ(m.detail, "Complete setup to start monitoring");
    } else {
      EXPECT_EQ(m.status, "disabled") << m.id;
    }
  }
  // The view is a copy: the configuration in force keeps the secret.
  EXPECT_EQ(s.Config()->notifications.back().url, "https://hooks.example.invalid/secret-path");
}

TEST_F(ServiceTest, TasksListsOnlyTheRunningTasks) {
  Service& s = Make();
  EXPECT_EQ(s.Tasks(), (std::vector<std::string>{"discovery scheduler", "event collector", "sharing sender",
                                                 "external-scan loop", "notification sender", "maintenance",
                                                 "network watcher", "local discovery", "module updater",
                                                 "application update checker"}));
  s.Close();
  EXPECT_TRUE(s.Tasks().empty());
}

// A snapshot taken before a change stays as it was; the change puts a new one in force.
TEST_F(ServiceTest, ConfigSnapshotsStayAsTheyWereTaken) {
  Service& s = Make();
  const std::shared_ptr<const Config> before = s.Config();
  Config next = *before;
  next.alertThreshold = "high";
  ASSERT_TRUE(s.Apply(false, next));
  EXPECT_EQ(before->alertThreshold, "medium");
  EXPECT_EQ(s.Config()->alertThreshold, "high");
  EXPECT_EQ(s.Config()->revision, before->revision + 1);
  EXPECT_EQ(s.SnapshotConfig().alertThreshold, "high");
  EXPECT_EQ(store_->Config().alertThreshold, "high");
}

TEST_F(ServiceTest, AnAccountIsReplacedOnlyWhenNobodyChangedItMeanwhile) {
  Service& s = Make();
  const Account first{"owner", "$2b$12$first", "rev-1"}, second{"owner", "$2b$12$second", "rev-2"};
  ASSERT_EQ(s.ReplaceAccount(std::nullopt, first), true);
  EXPECT_EQ(s.ReplaceAccount(std::nullopt, second), false) << "a setup that raced another";
  EXPECT_EQ(s.StoredAccount()->revision, "rev-1");
  EXPECT_EQ(s.ReplaceAccount(Account{"owner", "$2b$12$stale", "rev-0"}, second), false);
  EXPECT_EQ(s.ReplaceAccount(first, second), true);
  EXPECT_EQ(s.StoredAccount()->hash, "$2b$12$second");
}

// Sign-ins are checked away from the threads that serve the API: while as many sign-ins are being
// checked as the API has threads (four, as the program runs it), a status request is answered
// before any of them, and each is answered as it always was. The stored hash is of bcrypt's cost
// 14, so that every check takes a good part of a second.
TEST_F(ServiceTest, StatusIsAnsweredWhileSignInsAreChecked) {
  Service& s = Make();
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  ASSERT_NE(crypt_gensalt_rn("$2b$", 14, nullptr, 0, salt, sizeof salt), nullptr);
  crypt_data scratch{};
  const char* hash = crypt_r("correct horse battery", salt, &scratch);
  ASSERT_NE(hash, nullptr);
  ASSERT_EQ(s.ReplaceAccount(std::nullopt, Account{"owner", hash, "rev-1"}), true);

  auto ipc = ListenIPC(dir_);
  ASSERT_TRUE(ipc) << ipc.error().Message();
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  httpserver::Server server(io.get_executor(), s.Handler());
  ASSERT_TRUE(server.ServeUnix(ipc->TakeListener()));
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });

  auto send = [&](const std::string& request) {
    auto fd = DialIPC(dir_, std::chrono::seconds(5));
    EXPECT_TRUE(fd) << fd.error().Message();
    if (fd) {
      EXPECT_TRUE(base::WriteAll(fd->get(), request));
    }
    return fd ? std::move(*fd) : base::Fd();
  };
  auto login = [](const std::string& password) {
    const std::string body = R"({"username":"owner","password":")" + password + "\"}";
    return "POST /api/v1/account/login HTTP/1.1\r\nHost: service\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto reply = [](int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return out + "(no end of reply)";
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  };
  std::vector<base::Fd> sign_ins;
  for (int i = 0; i < 4; ++i) sign_ins.push_back(send(login("wrong horse battery " + std::to_string(i))));
  for (int i = 0; i < 1000 && server.ActiveRequests() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(server.ActiveRequests(), 4u);

  const base::Fd status = send("GET /api/v1/status HTTP/1.1\r\nHost: service\r\nConnection: close\r\n\r\n");
  const std::string status_reply = reply(status.get());
  EXPECT_TRUE(status_reply.starts_with("HTTP/1.1 200 OK\r\n")) << status_reply.substr(0, 200);
  for (const base::Fd& fd : sign_ins) {
    pollfd p{fd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a sign-in was answered before the status request";
  }
  for (const base::Fd& fd : sign_ins) {
    const std::string r = reply(fd.get());
    EXPECT_TRUE(r.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << r;
    EXPECT_TRUE(r.ends_with("\r\n\r\n{\"error\":\"the name or password did not match\"}\n")) << r;
  }
  const base::Fd right = send(login("correct horse battery"));
  const std::string accepted = reply(right.get());
  EXPECT_TRUE(accepted.starts_with("HTTP/1.1 200 OK\r\n")) << accepted;
  EXPECT_TRUE(accepted.ends_with("\r\n\r\n{\"ok\":true,\"accountRevision\":\"rev-1\"}\n")) << accepted;

  server.Shutdown(std::chrono::seconds(5));
  s.Close();
  work.reset();
  io.stop();
}

bool Reachable(int port) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// A decoy that could open only some of its endpoints gets the others on a retry, once they are
// free; its open listener is replaced, not doubled.
TEST_F(ServiceTest, RetryOpensTheListenersThatFailed) {
  Config cfg = store_->Config();
  cfg.onboarded = true;
  for (Module& m : cfg.modules) {
    m.enabled = m.id == "redis";
    if (m.enabled) m.endpoints = {{.transport = "tcp", .port = 26379}, {.transport = "tcp", .port = 26380}};
  }
  ASSERT_TRUE(store_->Set("config", cfg));
  // Another program's listener on one of them.
  auto held = ListenTCP("127.0.0.1:26380", dir_);
  ASSERT_TRUE(held) << held.error().Message();
  Service& s = Make();
  auto status = [&s] {
    for (const Module& m : s.SnapshotConfig().modules) {
      if (m.id == "redis") return m.status + ": " + m.detail;
    }
    return std::string();
  };
  ASSERT_EQ(status(), "limited: Port 26380: Already used by another service");
  EXPECT_TRUE(Reachable(26379));
  for (const Module& m : s.Config()->modules) {
    if (m.id == "redis") {
      EXPECT_TRUE(m.enabled) << "one free endpoint keeps the decoy on";
    }
  }

  s.RetryFailedListeners();
  EXPECT_EQ(status(), "limited: Port 26380: Already used by another service") << "still held";
  held->reset();
  s.RetryFailedListeners();
  EXPECT_EQ(status(), "running: ");
  EXPECT_TRUE(Reachable(26379));
  EXPECT_TRUE(Reachable(26380));
}

// A bind failure reads as the owner's next step where there is one; a failure that went through
// the port helper keeps every word of both causes.
TEST(FriendlyBind, NamesTheStepOrKeepsTheCause) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"listen tcp 192.168.1.23:21: bind: permission denied", "Permission denied. Set up Standard port access at the top of Decoys."},
      {"listen tcp 192.168.1.23:6379: bind: address already in use", "Already used by another service"},
      {"listen tcp 192.168.1.23:21: bind: permission denied; port helper: dial unix /run/x.sock: connect: no such file or directory",
       "listen tcp 192.168.1.23:21: bind: permission denied; port helper: dial unix /run/x.sock: connect: no such file or directory"},
      {"listen tcp 192.168.1.23:21: no route", "listen tcp 192.168.1.23:21: no route"},
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(FriendlyBind(base::Error(raw)), shown) << raw;
}

// The engine workers among this process's children (the service runs network commands too).
std::vector<pid_t> Workers() {
  std::vector<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid; children >> pid;) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      if (std::getline(comm, name) && name.starts_with("vellastone-engi")) out.push_back(pid);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

template <class F>
bool Eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end && !done()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return done();
}

// An enabled decoy has a worker booted ahead; new limits replace it, and a disabled decoy has none.
TEST_F(ServiceTest, WorkersBootedAheadFollowTheEnabledDecoys) {
  Config cfg = store_->Config();
  cfg.onboarded = true;
  for (Module& m : cfg.modules) {
    m.enabled = m.id == "redis";
    if (m.enabled) m.endpoints = {{.transport = "tcp", .port = 26479}};
  }
  ASSERT_TRUE(store_->Set("config", cfg));
  Service& s = Make();
  std::vector<pid_t> first;
  ASSERT_TRUE(Eventually([&] { return (first = Workers()).size() == 1; })) << "no worker waits for the decoy";

  Config next = *s.Config();
  for (Module& m : next.modules) {
    if (m.id == "redis") m.limits.sessionSeconds = 60;
  }
  auto applied = s.Apply(false, next);
  ASSERT_TRUE(applied) << applied.error().Message();
  std::vector<pid_t> second;
  EXPECT_TRUE(Eventually([&] { return (second = Workers()).size() == 1 && second != first; }))
      << "the worker booted with the old limits still waits";

  next = *s.Config();
  for (Module& m : next.modules) {
    if (m.id == "redis") m.enabled = false;
  }
  applied = s.Apply(false, next);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_TRUE(Eventually([] { return Workers().empty(); })) << "a disabled decoy kept its waiting worker";
}

// What a Redis client on 127.0.0.1:port reads in answer to `request` within 3 s, until the
// service closes the connection or a line has come.
std::string Ask(int port, const std::string& request) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "no connection";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return "not sent";
  }
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  char buf[256];
  while (std::chrono::steady_clock::now() < end && got.find('\n') == std::string::npos) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return got + "<closed>";
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// While it lives, a client's bytes that begin with "FAIL" make the engine host throw where it
// takes them, as it would on running out of memory.
struct FailingReads {
  FailingReads() {
    EngineHost::SetReadProbeForTesting([](std::string_view bytes) {
      if (bytes.starts_with("FAIL")) throw std::runtime_error("reader ran out of memory");
    });
  }
  ~FailingReads() { EngineHost::SetReadProbeForTesting(nullptr); }
};

// A session that fails inside the engine host (its reader throws, as it would on running out of
// memory) is contained: its connection is closed, its places are given back, it is counted in
// dropped and reported once, in the diagnostics log by code and on standard error with its text,
// and the decoy serves the next session.
TEST_F(ServiceTest, AFailureInsideASessionLeavesTheServiceServing) {
  Config cfg = store_->Config();
  cfg.onboarded = true;
  for (Module& m : cfg.modules) {
    m.enabled = m.id == "redis";
    if (m.enabled) {
      m.endpoints = {{.transport = "tcp", .port = 26581}};
      // One session at a time: the next is served only once the failed one has given its place back.
      m.limits.maxSessions = 1;
    }
  }
  ASSERT_TRUE(store_->Set("config", cfg));
  Service& s = Make();
  const FailingReads failing;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Ask(26581, "FAIL\r\n"), "<closed>");
  EXPECT_TRUE(Eventually([&] { return s.Dropped() == 1; })) << s.Dropped();
  EXPECT_EQ(Ask(26581, "PING\r\n"), "+PONG\r\n") << "the decoy serves the next session";
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("decoy session: internal failure: reader ran out of memory\n"), std::string::npos) << err;
  EXPECT_EQ(s.Dropped(), 1);
  auto log = diagnostics::Read(dir_);
  ASSERT_TRUE(log) << log.error().Message();
  EXPECT_NE(log->text.find(R"("code":"decoy.task_failed")"), std::string::npos) << log->text;
  EXPECT_TRUE(Eventually([&] { return s.GetEngineHost()->ActiveWorkers() == 0; })) << "a worker outlived its session";
}

// A datagram whose handling fails inside the service is let go, counted and reported as a
// session's failure is, and the decoy answers the next datagram.
TEST_F(ServiceTest, AFailureInsideADatagramCallLeavesTheDecoyReceiving) {
  constexpr int kPort = 26582;
  Config cfg = store_->Config();
  cfg.onboarded = true;
  for (Module& m : cfg.modules) {
    m.enabled = m.id == "ntp";
    if (m.enabled) m.endpoints = {{.transport = "udp", .port = kPort}};
  }
  ASSERT_TRUE(store_->Set("config", cfg));
  Service& s = Make();
  const FailingReads failing;
  base::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // An NTP client's request: version 3, client mode.
  std::string request(48, '\0');
  request[0] = 0x1b;
  const auto answer = [&](const std::string& datagram) {
    EXPECT_EQ(::send(fd.get(), datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
    pollfd p{fd.get(), POLLIN, 0};
    char buf[512];
    return ::poll(&p, 1, 3000) == 1 ? ::recv(fd.get(), buf, sizeof buf, 0) : ssize_t{-1};
  };
  ASSERT_TRUE(Eventually([&] { return answer(request) == 48; })) << "the decoy answers";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(answer("FAIL" + request.substr(4)), -1);
  EXPECT_TRUE(Eventually([&] { return s.Dropped() == 1; })) << s.Dropped();
  EXPECT_EQ(answer(request), 48) << "the decoy answers the next datagram";
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("decoy datagram: internal failure: reader ran out of memory\n"), std::string::npos) << err;
  EXPECT_EQ(s.Dropped(), 1);
  auto log = diagnostics::Read(dir_);
  ASSERT_TRUE(log) << log.error().Message();
  EXPECT_NE(log->text.find(R"("code":"decoy.task_failed")"), std::string::npos) << log->text;
}

// A shared listener's route set changes under live connections: those routed to a decoy that
// left the set end, the others go on.
TEST(SharedInstance, RouteChoicesAndUpdates) {
  auto generation = [](std::vector<std::string> ids) {
    auto g = std::make_shared<routeGeneration>();
    g->key = "shared/tcp/80/home-web";
    for (auto& id : ids) g->modules.push_back(Module{.id = id});
    return g;
  };
  Instance shared(Module{.id = "@routing"});
  int router[2], dvr[2], stray[2];
  for (int* p : {router, dvr, stray}) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
  ASSERT_TRUE(shared.Track(router[0]));
  ASSERT_TRUE(shared.Track(dvr[0]));
  EXPECT_FALSE(shared.SelectModule(router[0], "router")) << "no generation yet";
  shared.UpdateRoutes(generation({"router", "dvr"}));
  EXPECT_TRUE(shared.SelectModule(router[0], "router"));
  EXPECT_TRUE(shared.SelectModule(dvr[0], "dvr"));
  EXPECT_FALSE(shared.SelectModule(router[0], "camera"));
  EXPECT_FALSE(shared.SelectModule(stray[0], "router")) << "not a tracked connection";

  shared.UpdateRoutes(generation({"router"}));
  EXPECT_EQ(shared.Routes()->modules.size(), 1u);
  auto ended = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  };
  EXPECT_TRUE(ended(dvr[1]));
  EXPECT_FALSE(ended(router[1]));
  ASSERT_EQ(::send(router[0], "x", 1, MSG_NOSIGNAL), 1) << "the router's connection stays usable";

  shared.Stop();
  EXPECT_FALSE(shared.SelectModule(router[0], "router"));
  for (int* p : {router, dvr, stray}) {
    ::close(p[0]);
    ::close(p[1]);
  }
}

TEST_F(ServiceTest, AStartInterruptsTheScanARestartStopped) {
  ASSERT_TRUE(store_->Transact([](Transaction& tx) -> base::Status {
    auto added = tx.Exec("INSERT INTO scan_jobs(id,at,state,data) VALUES('j1',1,'running','{\"state\":\"running\"}')");
    if (!added) return std::unexpected(added.error());
    return {};
  }));
  Make();
  std::string state, phase;
  ASSERT_TRUE(store_->Transact([&](Transaction& tx) -> base::Status {
    auto row = tx.QueryRow("SELECT state, json_extract(data,'$.phase') FROM scan_jobs WHERE id='j1'");
    if (!row) return std::unexpected(row.error());
    state = row->Text(0);
    phase = row->Text(1);
    return {};
  }));
  EXPECT_EQ(state, "interrupted");
  EXPECT_EQ(phase, "Stopped");
}

}  // namespace
}  // namespace core
