// The road of a decoy contact through the real service, worker and engines: listeners opened by a
// configuration change, sessions admitted and served, events stored and grouped into incidents,
// datagrams under the traffic policy, and the gates that keep contacts out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "base/strings.h"
#include "support/decoy_fixture.h"
#include "testlan/testlan.h"
#include "testpeer/testpeer.h"

namespace {

using testsupport::Connect;
using testsupport::ReadFor;
using testsupport::WorkerPids;
using testsupport::WorkerProcesses;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace json = base::json;

constexpr int kRedisPort = 16379;
constexpr int kSSHPort = 12222;
constexpr int kWebPort = 19200;
constexpr int kBrokerPort = 11883;

using DecoyRoad = testsupport::DecoyTest;

TEST_F(DecoyRoad, RedisSessionBecomesAnIncidentAndGuessingMakesItHigh) {
  Start();
  const Reply applied = Enable({{"redis", {{"tcp", kRedisPort}}}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(Status("redis"), "running: ");

  auto stream = EventStream(6);
  ASSERT_TRUE(stream);

  auto ping = base::RunCommand({"redis-cli", "-p", std::to_string(kRedisPort), "PING"}, 10s, 4096);
  ASSERT_TRUE(ping) << ping.error().Message();
  EXPECT_EQ(ping->out, "PONG\n");
  json::Value list = WaitForIncidents(1);
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["sourceIp"], "127.0.0.1");
  EXPECT_EQ(list[0]["moduleId"], "redis");
  const std::string id = list[0]["id"];
  const json::Value detail = Curl("GET", "/api/v1/incidents/" + id).Json();
  ASSERT_GE(detail["events"].size(), 2u) << detail;
  EXPECT_EQ(detail["events"][0]["kind"], "connection");
  EXPECT_EQ(detail["events"][0]["summary"], "Connected to Redis cache");

  // Ten sign-in attempts in one session.
  std::string script;
  for (int i = 0; i < 10; ++i) script += "AUTH guess" + std::to_string(i) + "\n";
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/auth.txt", script));
  auto guesses = base::RunCommand(
      {"sh", "-c", "redis-cli -p " + std::to_string(kRedisPort) + " < " + root_ + "/auth.txt"}, 20s, 1 << 16);
  ASSERT_TRUE(guesses);
  json::Value after;
  for (int i = 0; i < 100; ++i) {
    after = Curl("GET", "/api/v1/incidents/" + id).Json();
    if (after["incident"]["severity"] == "high") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(after["incident"]["severity"], "high") << after["incident"];
  EXPECT_EQ(after["incident"]["detection"], "risk.credential-guessing");
  // Secrets offered by the client never appear in the clear.
  EXPECT_EQ(Curl("GET", "/api/v1/incidents/" + id).body.find("guess3"), std::string::npos);

  auto events = base::ReadAllLimited(stream->StdoutPipe().get(), 1 << 16, "too much");
  ASSERT_TRUE(events);
  EXPECT_NE(events->find("data: {\"type\":\"event\"}"), std::string::npos) << *events;
}

// The SSH decoy: its worker presents the host key that the service keeps in ssh-key, behind the
// decoy's version line, and the same key after a restart.
TEST_F(DecoyRoad, SSHDecoyKeepsItsHostKeyAcrossRestarts) {
  if (!fs::exists(std::string(VS_ENGINE_DIR) + "/ssh.wasm")) GTEST_SKIP() << "this build has no ssh engine yet";
  std::vector<std::string> scans;
  for (int run = 0; run < 2; ++run) {
    Start();
    const Reply applied = Enable({{"ssh", {{"ssh", kSSHPort}}}});
    ASSERT_EQ(applied.status, 200) << applied.body;
    ASSERT_EQ(Status("ssh"), "running: ");
    base::Fd raw = Connect(kSSHPort);
    ASSERT_TRUE(raw);
    EXPECT_EQ(ReadFor(raw.get(), 1s), "SSH-2.0-OpenSSH_8.4\r\n");
    raw.reset();
    auto scan = base::RunCommand({"ssh-keyscan", "-t", "ed25519", "-p", std::to_string(kSSHPort), "127.0.0.1"}, 30s,
                                 1 << 16);
    ASSERT_TRUE(scan) << scan.error().Message();
    const auto fields = base::Split(std::string(base::TrimSpace(scan->out)), ' ');
    ASSERT_EQ(fields.size(), 3u) << scan->out;
    scans.push_back(fields[1] + " " + fields[2]);
    Stop();
  }
  // The public half of ssh-key in the wire form of an OpenSSH key line.
  auto key = base::RunCommand(
      {"sh", "-c",
       "openssl pkey -in " + data_ + "/ssh-key -pubout -outform DER | tail -c 32 |"
       " { printf '\\000\\000\\000\\013ssh-ed25519\\000\\000\\000\\040'; cat; } | base64 -w0"},
      10s, 4096);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(scans, std::vector<std::string>(2, "ssh-ed25519 " + key->out));
}

// A real ssh client signs in to the SSH decoy with a password and runs a command: the device's
// shell answers through the worker's SSH front, and the sign-in and the command become one
// incident without the password in the clear.
TEST_F(DecoyRoad, SSHClientRunsACommandInTheDecoyShell) {
  if (!fs::exists(std::string(VS_ENGINE_DIR) + "/ssh.wasm")) GTEST_SKIP() << "this build has no ssh engine yet";
  Start();
  ASSERT_EQ(Enable({{"ssh", {{"ssh", kSSHPort}}}}).status, 200);
  ASSERT_EQ(Status("ssh"), "running: ");
  auto run = base::RunCommand({"sshpass", "-p", "Trombone-42", "ssh", "-p", std::to_string(kSSHPort), "-o",
                               "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                               "PubkeyAuthentication=no", "-o", "LogLevel=ERROR", "root@127.0.0.1", "uname -a"},
                              30s, 1 << 16);
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_TRUE(run->status.Success()) << run->out;
  EXPECT_TRUE(run->out.starts_with("Linux ") && run->out.ends_with(" GNU/Linux\n")) << run->out;

  json::Value list = WaitForIncidents(1);
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["moduleId"], "ssh");
  json::Value detail;
  bool command = false;
  for (int i = 0; i < 100 && !command; ++i) {
    detail = Curl("GET", "/api/v1/incidents/" + list[0]["id"].get<std::string>()).Json();
    for (const auto& e : detail["events"]) {
      command = command || (e["summary"] == "Ran a command in the simulated shell" &&
                            e["evidence"].get<std::string>().find("uname -a") != std::string::npos);
    }
    if (!command) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(command) << detail;
  EXPECT_EQ(detail.dump().find("Trombone-42"), std::string::npos) << detail;
}

TEST_F(DecoyRoad, ManyConnectionsFromOneSourceKeepTheLimits) {
  Start();
  ASSERT_EQ(Enable({{"redis", {{"tcp", kRedisPort}}}}).status, 200);
  std::vector<base::Fd> clients;
  for (int i = 0; i < 100; ++i) {
    base::Fd c = Connect(kRedisPort);
    ASSERT_TRUE(c);
    (void)base::WriteAll(c.get(), "PING\r\n");
    clients.push_back(std::move(c));
  }
  // The service answers while all of them wait or are served.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Curl("GET", "/api/v1/status").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // At most eight sessions' workers, and the origin that the decoy's workers are copied from.
  EXPECT_LE(WorkerProcesses(child_->Pid()), 9);
  int answered = 0;
  for (auto& c : clients) {
    if (ReadFor(c.get(), 100ms).find("+PONG") != std::string::npos) ++answered;
  }
  clients.clear();
  EXPECT_GE(answered, 1);
  EXPECT_LE(answered, 100);
  // Sessions still waiting end without a worker once their client is gone. What stays is at most
  // the one worker booted ahead for the decoy and its origin, with their directories.
  int quiet = 0;
  for (int i = 0; i < 400 && quiet < 20; ++i) {
    quiet = WorkerProcesses(child_->Pid()) <= 2 && ActiveWorkers() == 0 ? quiet + 1 : 0;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(quiet, 20) << "no worker outlives its session";
  for (int i = 0; i < 100 && WorkerDirectories().size() != static_cast<size_t>(WorkerProcesses(child_->Pid())); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(WorkerDirectories().size(), 2u) << "every session worker's private directory is removed";
  EXPECT_EQ(WorkerDirectories().size(), static_cast<size_t>(WorkerProcesses(child_->Pid())));

  // Every connection held for its session left its "connection" event; the rest were dropped, or
  // refused at once past the 80 that one source may have waiting or running.
  const json::Value status = Curl("GET", "/api/v1/status").Json();
  const int64_t dropped = status["dropped"];
  const int64_t refused_at_once = 100 - 80;
  int64_t connections = 0;
  for (int i = 0; i < 100; ++i) {
    connections = 0;
    for (const auto& inc : Incidents()) {
      const json::Value detail = Curl("GET", "/api/v1/incidents/" + inc["id"].get<std::string>()).Json();
      for (const auto& e : detail["events"]) connections += e["kind"] == "connection";
    }
    if (connections + dropped + refused_at_once >= 100) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(connections + dropped + refused_at_once, 100);
  EXPECT_GE(status["workerCoverage"]["rejected"].get<int64_t>(), refused_at_once);
}

// Nothing arrived and the connection is still open.
bool OpenAndQuiet(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// A connection past the decoy's session limit waits silently for its turn and is served as soon
// as the session ahead of it ends; one that has waited 5 s is refused and counted.
TEST_F(DecoyRoad, AConnectionOverTheLimitsIsServedOnceASlotFrees) {
  Start();
  ASSERT_EQ(Enable({{"redis", {{"tcp", kRedisPort}}}},
                   [](json::Value& c) {
                     for (auto& m : c["modules"]) {
                       if (m["id"] == "redis") m["limits"]["maxSessions"] = 1;
                     }
                   })
                .status,
            200);
  base::Fd first = Connect(kRedisPort);
  ASSERT_TRUE(first);
  ASSERT_TRUE(base::WriteAll(first.get(), "PING\r\n"));
  ASSERT_NE(ReadFor(first.get(), 3000ms).find("+PONG"), std::string::npos);
  base::Fd second = Connect(kRedisPort);
  ASSERT_TRUE(second);
  ASSERT_TRUE(base::WriteAll(second.get(), "PING\r\n"));
  std::this_thread::sleep_for(3000ms);
  EXPECT_TRUE(OpenAndQuiet(second.get())) << "it waits, neither answered nor reset";
  first.reset();
  EXPECT_NE(ReadFor(second.get(), 1500ms, "+PONG").find("+PONG"), std::string::npos);
  EXPECT_EQ(Curl("GET", "/api/v1/status").Json()["workerCoverage"]["rejected"], 0);

  base::Fd third = Connect(kRedisPort);
  ASSERT_TRUE(third);
  ASSERT_TRUE(base::WriteAll(third.get(), "PING\r\n"));
  std::this_thread::sleep_for(4500ms);
  EXPECT_TRUE(OpenAndQuiet(third.get())) << "it waits, neither answered nor reset";
  EXPECT_EQ(ReadFor(third.get(), 1500ms), "") << "it is closed unanswered";
  EXPECT_FALSE(OpenAndQuiet(third.get()));
  EXPECT_EQ(Curl("GET", "/api/v1/status").Json()["workerCoverage"]["rejected"], 1);
}

// Sessions a source holds open on one decoy do not spend its share of the others: with the cache
// full of its sessions, its request to the search decoy is answered at once.
TEST_F(DecoyRoad, SessionsHeldOnOneDecoyLeaveTheSourceTheOthers) {
  Start();
  ASSERT_EQ(Enable({{"redis", {{"tcp", kRedisPort}}}, {"elasticsearch", {{"tcp", kWebPort}}}}).status, 200);
  std::vector<base::Fd> held;
  for (int i = 0; i < 4; ++i) {
    base::Fd c = Connect(kRedisPort);
    ASSERT_TRUE(c);
    ASSERT_TRUE(base::WriteAll(c.get(), "PING\r\n"));
    ASSERT_NE(ReadFor(c.get(), 3000ms, "+PONG").find("+PONG"), std::string::npos) << "session " << i;
    held.push_back(std::move(c));
  }
  base::Fd web = Connect(kWebPort);
  ASSERT_TRUE(web);
  ASSERT_TRUE(base::WriteAll(web.get(), "GET / HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(ReadFor(web.get(), 4000ms).starts_with("HTTP/1."));
  for (const auto& c : held) {
    ASSERT_TRUE(base::WriteAll(c.get(), "PING\r\n"));
    EXPECT_NE(ReadFor(c.get(), 3000ms, "+PONG").find("+PONG"), std::string::npos) << "the held sessions go on";
  }
  EXPECT_EQ(Curl("GET", "/api/v1/status").Json()["workerCoverage"]["rejected"], 0);
}

// Stops a test's helper thread and joins it on every way out of the test.
struct StopAndJoin {
  std::atomic<bool>& stop;
  std::thread& t;
  ~StopAndJoin() {
    stop = true;
    t.join();
  }
};

// Eight connections from two sources fill the broker, each sending its sign-in a byte a second.
// A third source is not shut out for their whole session time: the longest-held session of a
// source that holds more gives way, and the third source is answered.
TEST_F(DecoyRoad, TricklingSourcesLeaveRoomForOthers) {
  Start();
  ASSERT_EQ(Enable({{"mqtt", {{"tcp", kBrokerPort}}}}).status, 200);
  const std::string connect = {0x10, 0x10, 0, 4, 'M', 'Q', 'T', 'T', 4, 2, 0, 60, 0, 4, 't', 'e', 's', 't'};
  std::vector<base::Fd> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(Connect(kBrokerPort, i % 2 ? "127.0.0.3" : "127.0.0.2"));
    ASSERT_TRUE(slow.back());
  }
  std::atomic<bool> stop = false;
  std::thread trickle([&] {
    for (size_t at = 0; at < connect.size() && !stop; ++at) {
      for (const auto& c : slow) (void)::send(c.get(), &connect[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  const StopAndJoin join{stop, trickle};
  int64_t workers = 0;
  for (int i = 0; i < 100 && workers < 4; ++i) {
    std::this_thread::sleep_for(50ms);
    workers = ActiveWorkers();
  }
  EXPECT_EQ(workers, 4) << "the broker's four places are taken";
  base::Fd other = Connect(kBrokerPort, "127.0.0.4");
  ASSERT_TRUE(other);
  ASSERT_TRUE(base::WriteAll(other.get(), connect));
  // Sessions give way once they have held their worker for 5 s.
  const std::string answer = ReadFor(other.get(), 12000ms, std::string(1, '\x20'));
  EXPECT_TRUE(answer.starts_with('\x20')) << "the third source gets its acknowledgement";
  // Giving way also evens out the two slow sources (at worst four to none, three to one, two to
  // two), then makes room for the third: at most three sessions are let go, the rest go on or wait.
  const auto gave_way = std::ranges::count_if(slow, [](const base::Fd& c) { return !OpenAndQuiet(c.get()); });
  EXPECT_GE(gave_way, 1);
  EXPECT_LE(gave_way, 3);
  EXPECT_EQ(Curl("GET", "/api/v1/status").Json()["workerCoverage"]["rejected"], 0);
}

// Slow sessions from eight sources hold every place of the cache and every session slot they
// may take, each having sent the start of a command that never ends. A source that has just come
// is not kept behind them: a session of a source that holds many gives way to it at once (well
// before the 5 s after which any session of a source holding two more would), and nothing is
// refused or dropped.
TEST_F(DecoyRoad, AFloodOfSlowSessionsKeepsNoNewSourceWaiting) {
  Start();
  ASSERT_EQ(Enable({{"redis", {{"tcp", kRedisPort}}}}).status, 200);
  std::vector<base::Fd> slow;
  for (int i = 0; i < 72; ++i) {
    const std::string source = "127.0.1." + std::to_string(i % 8 + 1);
    slow.push_back(Connect(kRedisPort, source.c_str()));
    ASSERT_TRUE(slow.back());
    ASSERT_TRUE(base::WriteAll(slow.back().get(), "*2\r\n"));
  }
  int64_t workers = 0;
  for (int i = 0; i < 100 && workers < 4; ++i) {
    std::this_thread::sleep_for(50ms);
    workers = ActiveWorkers();
  }
  ASSERT_EQ(workers, 4) << "the cache's four places are taken";
  std::this_thread::sleep_for(300ms);
  for (int round = 0; round < 3; ++round) {
    const std::string source = "127.0.2." + std::to_string(round + 1);
    base::Fd fresh = Connect(kRedisPort, source.c_str());
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(base::WriteAll(fresh.get(), "PING\r\n"));
    EXPECT_NE(ReadFor(fresh.get(), 4000ms, "+PONG").find("+PONG"), std::string::npos)
        << "a new source waited behind the flood (round " << round << ")";
  }
  const json::Value status = Curl("GET", "/api/v1/status").Json();
  EXPECT_EQ(status["workerCoverage"]["rejected"], 0);
  EXPECT_EQ(status["dropped"], 0);
}

// Four sessions that hold the cache's places with a command that never ends, each of a source of
// its own, so that none has to give way to a source that holds none; once `active` counts them.
std::vector<base::Fd> HoldTheCache(int port, const std::function<int64_t()>& active) {
  std::vector<base::Fd> held;
  for (int i = 0; i < 4; ++i) {
    const std::string source = "127.0.4." + std::to_string(i + 1);
    held.push_back(Connect(port, source.c_str()));
    if (!held.back() || !base::WriteAll(held.back().get(), "*2\r\n")) return {};
  }
  for (int i = 0; i < 100 && active() < 4; ++i) std::this_thread::sleep_for(50ms);
  return held;
}

// n connections from `source` that have each sent a PING.
std::vector<base::Fd> Pinging(int port, int n, const char* source) {
  std::vector<base::Fd> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(Connect(port, source));
    (void)base::WriteAll(out.back().get(), "PING\r\n");
  }
  return out;
}

// Closed by the service within the time, unanswered.
bool ClosedUnanswered(int fd, std::chrono::milliseconds within) {
  return ReadFor(fd, within).empty() && !OpenAndQuiet(fd);
}

// Closes the connection with a reset, as a client that leaves abruptly does.
void Reset(base::Fd& c) {
  const linger abort{1, 0};
  ::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  c.reset();
}

// The sign-in events whose evidence names a user starting with `user`, by session id.
std::map<std::string, std::string> SignIns(const json::Value& events, const std::string& user) {
  std::map<std::string, std::string> out;
  for (const auto& e : events) {
    const std::string evidence = e["evidence"];
    const size_t at = evidence.find("username=\"" + user);
    if (e["kind"] == "authentication" && at != std::string::npos) {
      out[e["sessionId"]] = evidence.substr(at + 10, evidence.find('"', at + 10) - at - 10);
    }
  }
  return out;
}

// While the cache is full, connections wait: in the intake once their source runs all its
// session slots, else in the engine host's queue. A client that has gone, by a reset or a close
// before it said anything, is let go at once, without a worker and without a refusal. One that
// shut down its sending side after its request, as `printf ... | socat` and scripts do, has said
// what it will: it waits for its turn like any other, also once it has closed for good, and is
// then served: the worker gets its request and the end of its input, the request is answered
// and recorded, and the session ends cleanly. So is a request that comes late, after a silent
// wait.
TEST_F(DecoyRoad, ARequestSentBeforeAHalfCloseIsServedInItsTurn) {
  Start();
  ASSERT_EQ(Enable({{"redis", {{"tcp", kRedisPort}}}}).status, 200);
  auto held = HoldTheCache(kRedisPort, [this] { return ActiveWorkers(); });
  ASSERT_EQ(ActiveWorkers(), 4) << "the cache's four places are taken";
  // The source's 32 session slots, waiting for a place in the engine host.
  auto waiting = Pinging(kRedisPort, 32, "127.0.3.2");
  std::this_thread::sleep_for(300ms);
  const auto sign_in = [](const char* source, const std::string& user) {
    base::Fd c = Connect(kRedisPort, source);
    EXPECT_TRUE(c && base::WriteAll(c.get(), "AUTH " + user + " guess\r\n")) << user;
    return c;
  };
  // Waiting in the intake behind those, and in the engine host's queue: sign-ins sent before a
  // half-close.
  std::vector<base::Fd> half;
  for (int i = 0; i < 4; ++i) half.push_back(sign_in("127.0.3.2", "half-" + std::to_string(i)));
  half.push_back(sign_in("127.0.3.3", "half-4"));
  for (const auto& c : half) ASSERT_EQ(::shutdown(c.get(), SHUT_WR), 0);
  base::Fd late = Connect(kRedisPort, "127.0.3.4");
  ASSERT_TRUE(late);
  // Gone: a close without a word, and resets after a sign-in in both waits.
  base::Fd wordless = Connect(kRedisPort, "127.0.3.5");
  ASSERT_TRUE(wordless);
  ASSERT_EQ(::shutdown(wordless.get(), SHUT_WR), 0);
  base::Fd reset_in_intake = sign_in("127.0.3.2", "gone-0"), reset_in_queue = sign_in("127.0.3.6", "gone-1");
  std::this_thread::sleep_for(100ms);
  Reset(reset_in_intake);
  Reset(reset_in_queue);

  EXPECT_TRUE(ClosedUnanswered(wordless.get(), 1500ms)) << "a client that left without a word is held";
  // Two of the half-closed clients close for good a moment after their request, as socat does.
  half[3].reset();
  half[4].reset();
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(OpenAndQuiet(half[i].get())) << "half-" << i << " was let go";
  for (const auto& c : waiting) EXPECT_TRUE(OpenAndQuiet(c.get())) << "a client that stays keeps waiting";
  EXPECT_EQ(ActiveWorkers(), 4);
  ASSERT_TRUE(base::WriteAll(late.get(), "AUTH late guess\r\n"));
  // The places free: the waiting pings leave with a reset, the cache's holders close.
  for (auto& c : waiting) Reset(c);
  held.clear();

  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ReadFor(half[i].get(), 4500ms), "+OK\r\n") << "half-" << i << " is answered";
    EXPECT_FALSE(OpenAndQuiet(half[i].get())) << "half-" << i << "'s session ended";
  }
  EXPECT_EQ(ReadFor(late.get(), 4500ms, "\r\n"), "+OK\r\n");
  json::Value events;
  std::map<std::string, std::string> recorded;
  for (int i = 0; i < 100 && recorded.size() < 6; ++i) {
    events = AllEvents();
    recorded = SignIns(events, "half-");
    for (const auto& [session, user] : SignIns(events, "late")) recorded[session] = user;
    if (recorded.size() < 6) std::this_thread::sleep_for(100ms);
  }
  std::set<std::string> users;
  for (const auto& [session, user] : recorded) users.insert(user);
  EXPECT_EQ(users, (std::set<std::string>{"half-0", "half-1", "half-2", "half-3", "half-4", "late"}));
  for (const auto& e : events) {
    EXPECT_EQ(e["evidence"].get<std::string>().find("gone-"), std::string::npos) << e;
    const auto session = recorded.find(e["sessionId"].get<std::string>());
    if (session != recorded.end() && session->second != "late") {
      EXPECT_NE(e["kind"], "protocol-error") << "the session of a half-closed client ends cleanly: " << e;
    }
  }
  EXPECT_EQ(Curl("GET", "/api/v1/status").Json()["workerCoverage"]["rejected"], 0);
}

// A source's connections held before their first bytes count toward the 80 it may hold with its
// sessions: past them a connection is refused at its accept, counted and not recorded, so that a
// source that comes back as fast as it is refused stores nothing more. Another source is served
// and recorded as ever.
TEST_F(DecoyRoad, ASourcePastItsShareIsRefusedAtTheAcceptUnrecorded) {
  Start();
  ASSERT_EQ(Enable({{"redis", {{"tcp", kRedisPort}}}}).status, 200);
  std::vector<base::Fd> silent;
  for (int i = 0; i < 100; ++i) {
    silent.push_back(Connect(kRedisPort, "127.0.5.2"));
    ASSERT_TRUE(silent.back());
  }
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(std::ranges::count_if(silent, [](const base::Fd& c) { return !OpenAndQuiet(c.get()); }), 20);
  for (int i = 0; i < 5; ++i) {
    base::Fd other = Connect(kRedisPort, "127.0.5.3");
    ASSERT_TRUE(other);
    ASSERT_TRUE(base::WriteAll(other.get(), "AUTH other-" + std::to_string(i) + " guess\r\n"));
    EXPECT_EQ(ReadFor(other.get(), 3000ms, "\r\n"), "+OK\r\n") << "sign-in " << i;
  }
  json::Value events;
  for (int i = 0; i < 100 && SignIns(events = AllEvents(), "other-").size() < 5; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(SignIns(events, "other-").size(), 5u);
  // The held connections leave without a word, which records nothing more.
  silent.clear();
  std::this_thread::sleep_for(500ms);
  std::map<std::string, int> from_flood;
  for (const auto& e : AllEvents()) {
    if (e["sourceIp"] == "127.0.5.2") ++from_flood[e["kind"].get<std::string>()];
  }
  EXPECT_EQ(from_flood, (std::map<std::string, int>{{"connection", 80}}));
  EXPECT_EQ(Curl("GET", "/api/v1/status").Json()["workerCoverage"]["rejected"], 20);
}

// The devices of one IPv6 /64, as a home's devices are, on a link of this test's own network:
// the decoys at fd00::10 and every device at its own address of fd00::/64.
class DecoyRoadV6 : public testsupport::DecoyTest {
 protected:
  static constexpr char kDecoy[] = "fd00::10";
  static constexpr int kRouterPort = 18080;

  void SetUp() override {
    auto isolated = testlan::IsolateNetwork();
    ASSERT_TRUE(isolated) << isolated.error().Message();
    for (const std::string& cmd : {std::string("ip link add vs6 type veth peer name vs6-peer"),
                                   std::string("ip link set vs6 up"), std::string("ip link set vs6-peer up"),
                                   std::string("ip -6 addr add fd00::10/64 dev vs6 nodad")}) {
      auto run = base::RunCommand({"/bin/sh", "-c", cmd}, 10s, 4096);
      ASSERT_TRUE(run && run->status.Success()) << cmd;
    }
    DecoyTest::SetUp();
    Start();
    const Reply applied = Enable({{"redis", {{"tcp", kRedisPort}}}, {"router", {{"tcp", kRouterPort}}}}, [](json::Value& c) {
      c["bindInterface"] = "vs6";
      c["bindAddress"] = kDecoy;
      c["allowedNetworks"] = {"fd00::/48"};
      c["allowUnfamiliarNetworks"] = true;
    });
    ASSERT_EQ(applied.status, 200) << applied.body;
    ASSERT_EQ(Status("redis"), "running: ");
  }

  // A device's address on the link.
  static void AddDevice(const std::string& address) {
    auto run = base::RunCommand({"ip", "-6", "addr", "add", address + "/128", "dev", "vs6", "nodad"}, 10s, 4096);
    ASSERT_TRUE(run && run->status.Success()) << address;
  }
  // n addresses of the prefix at once, as one device that rotates through them takes them:
  // <prefix>1, <prefix>2 and on, in hexadecimal.
  std::vector<std::string> AddDevices(const std::string& prefix, int n) {
    std::vector<std::string> out;
    std::string batch;
    for (int i = 1; i <= n; ++i) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%x", i);
      out.push_back(prefix + hex);
      batch += "addr add " + out.back() + "/128 dev vs6 nodad\n";
    }
    const std::string file = root_ + "/addresses";
    EXPECT_TRUE(base::WriteFileAtomic(file, batch));
    auto run = base::RunCommand({"ip", "-6", "-batch", file}, 60s, 4096);
    EXPECT_TRUE(run && run->status.Success()) << prefix;
    return out;
  }
  static base::Fd ConnectFrom(const std::string& source, int port) {
    base::Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 from{}, to{};
    from.sin6_family = to.sin6_family = AF_INET6;
    inet_pton(AF_INET6, source.c_str(), &from.sin6_addr);
    inet_pton(AF_INET6, kDecoy, &to.sin6_addr);
    to.sin6_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      return base::Fd();
    }
    return fd;
  }
  // Opens silent connections to the web decoy.
  static void HoldSilent(const std::string& source, int n, std::vector<base::Fd>& held) {
    for (int i = 0; i < n; ++i) {
      held.push_back(ConnectFrom(source, kRouterPort));
      EXPECT_TRUE(held.back()) << source;
    }
  }
  // Of the connections held, the number refused at the accept a moment later.
  static int64_t Refused(const std::vector<base::Fd>& held) {
    std::this_thread::sleep_for(1000ms);
    return std::ranges::count_if(held, [](const base::Fd& c) { return !OpenAndQuiet(c.get()); });
  }
  // Signs in to the redis decoy as the user and reads its answer; then stays connected for `stay`.
  static std::string RedisSignIn(const std::string& source, const std::string& user,
                                 std::chrono::milliseconds stay = 0ms) {
    base::Fd c = ConnectFrom(source, kRedisPort);
    if (!c || !base::WriteAll(c.get(), "AUTH " + user + " guess\r\n")) return "<not sent>";
    std::string answer = ReadFor(c.get(), 3000ms, "\r\n");
    std::this_thread::sleep_for(stay);
    return answer;
  }
  static std::string RouterSignIn(const std::string& source, const std::string& user = "b-web") {
    base::Fd c = ConnectFrom(source, kRouterPort);
    const std::string body =
        R"({"jsonrpc":"2.0","id":7,"method":"call","params":["00000000000000000000000000000000","session","login",{"username":")" +
        user + R"(","password":"guess"}]})";
    const std::string request = "POST /ubus HTTP/1.1\r\nHost: [fd00::10]\r\nContent-Type: application/json\r\n"
                                "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!c || !base::WriteAll(c.get(), request)) return "<not sent>";
    const std::string reply = ReadFor(c.get(), 3000ms);
    return reply.substr(0, reply.find("\r\n"));
  }
  // The events of a source as "kind: summary", in no order.
  std::multiset<std::string> EventsFrom(const std::string& source) {
    std::multiset<std::string> out;
    for (const auto& e : AllEvents()) {
      if (e["sourceIp"] == source) out.insert(e["kind"].get<std::string>() + ": " + e["summary"].get<std::string>());
    }
    return out;
  }
  // One column of the stored events whose source address is LIKE the pattern, read from the
  // database file, once their count has stayed the same for a second: a flood's sessions that
  // waited are recorded as they are refused, up to 5 s after it.
  std::vector<std::string> StoredFrom(const std::string& pattern, const std::string& column) {
    const auto query = [&](const std::string& what) {
      auto rows = base::RunCommand({"sqlite3", "-cmd", ".timeout 5000", data_ + "/brellow.db",
                                    "SELECT " + what + " FROM events WHERE json_extract(data, '$.sourceIp') LIKE '" +
                                        pattern + "'"},
                                   30s, 16 << 20);
      EXPECT_TRUE(rows && rows->status.Success()) << what;
      return rows ? base::Split(rows->out, '\n') : std::vector<std::string>{};
    };
    std::string count, last;
    for (int i = 0; i < 30 && (count = query("count(*)").front()) != last; ++i) {
      last = count;
      std::this_thread::sleep_for(1000ms);
    }
    std::vector<std::string> out = query(column);
    std::erase(out, "");
    return out;
  }
  // The users of a device's sign-ins that were answered, on the cache and on the router.
  struct Answered {
    std::set<std::string> redis, web;
  };
  // Every sign-in answered is stored once among the device's events.
  void ExpectStored(const std::string& source, const Answered& answered) {
    const std::vector<std::string> stored =
        StoredFrom(source, "json_extract(data, '$.kind') || ' ' || json_extract(data, '$.evidence')");
    for (const auto& user : answered.redis) {
      EXPECT_EQ(std::ranges::count_if(stored, [&](const std::string& e) {
                  return e.starts_with("authentication ") && e.find('"' + user + '"') != std::string::npos;
                }),
                1)
          << user;
    }
    for (const auto& user : answered.web) {
      EXPECT_EQ(std::ranges::count_if(stored, [&](const std::string& e) { return e.find('"' + user + '"') != std::string::npos; }),
                1)
          << user;
    }
  }
  // A Redis sign-in and a router sign-in from the device every 0.5 s from `first` on, n of each,
  // each on a thread of its own, so that one kept waiting delays none of the others; each cache
  // client stays connected for `stay` after its answer.
  static Answered SignInTwiceASecond(const std::string& source, std::chrono::steady_clock::time_point first, int n,
                                     std::chrono::milliseconds stay = 0ms) {
    std::vector<std::pair<std::string, std::future<std::string>>> redis, web;
    for (int i = 0; i < n; ++i) {
      std::this_thread::sleep_until(first + i * 500ms);
      const std::string user = "b-" + std::to_string(i), web_user = "b-web-" + std::to_string(i);
      redis.emplace_back(user, std::async(std::launch::async, RedisSignIn, source, user, stay));
      web.emplace_back(web_user, std::async(std::launch::async, RouterSignIn, source, web_user));
    }
    Answered out;
    for (auto& [user, reply] : redis) {
      if (reply.get() == "+OK\r\n") out.redis.insert(user);
    }
    for (auto& [user, reply] : web) {
      if (reply.get() == "HTTP/1.1 200 OK") out.web.insert(user);
    }
    return out;
  }
  // A device that rotates through the addresses, each opening a silent connection to the web
  // decoy a second and keeping it, until `stop`.
  static std::thread HoldRotating(const std::vector<std::string>& addresses, const std::atomic<bool>& stop) {
    return std::thread([&addresses, &stop] {
      std::vector<base::Fd> held;
      for (size_t i = 0; !stop; ++i) {
        if (base::Fd c = ConnectFrom(addresses[i % addresses.size()], kRouterPort)) held.push_back(std::move(c));
        // Those the decoy let go are closed here too.
        if (i % addresses.size() == 0) std::erase_if(held, [](const base::Fd& c) { return !OpenAndQuiet(c.get()); });
        std::this_thread::sleep_for(5ms);
      }
    });
  }
};

// Clients that each connect again as soon as their last connection has ended, every connection
// from the next of the sources in turn, to the decoy at `to`: each sends the request at once and
// reads its answer's first line, or the close, for up to 10 s. The connections answered with
// `answer`, of those made.
std::pair<int64_t, int64_t> FloodRotating(const std::vector<std::string>& sources, const char* to, int port,
                                          int clients, const std::string& request, const std::string& answer,
                                          std::chrono::seconds lasting) {
  std::atomic<size_t> next = 0;
  std::atomic<int64_t> made = 0, answered = 0;
  const auto end = std::chrono::steady_clock::now() + lasting;
  const auto run = [&](int n) {
    struct Client {
      base::Fd fd;
      bool sent = false;
      std::string got;
      std::chrono::steady_clock::time_point until;
    };
    std::vector<Client> line(static_cast<size_t>(n));
    while (std::chrono::steady_clock::now() < end) {
      std::vector<pollfd> polls;
      for (Client& c : line) {
        if (!c.fd) {
          c = Client{base::Fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))};
          c.until = std::chrono::steady_clock::now() + 10s;
          sockaddr_in6 from{}, dest{};
          from.sin6_family = dest.sin6_family = AF_INET6;
          inet_pton(AF_INET6, sources[next++ % sources.size()].c_str(), &from.sin6_addr);
          inet_pton(AF_INET6, to, &dest.sin6_addr);
          dest.sin6_port = htons(static_cast<uint16_t>(port));
          if (::bind(c.fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
              (::connect(c.fd.get(), reinterpret_cast<sockaddr*>(&dest), sizeof dest) != 0 && errno != EINPROGRESS)) {
            c.fd.reset();
            continue;
          }
        }
        polls.push_back({c.fd.get(), static_cast<short>(c.sent ? POLLIN : POLLOUT), 0});
      }
      ::poll(polls.data(), polls.size(), 20);
      for (Client& c : line) {
        if (!c.fd) continue;
        const auto p = std::ranges::find(polls, c.fd.get(), &pollfd::fd);
        if (std::chrono::steady_clock::now() > c.until) {
          c.fd.reset();
        } else if (p == polls.end() || p->revents == 0) {
          continue;
        } else if (!c.sent) {
          int error = 0;
          socklen_t len = sizeof error;
          ::getsockopt(c.fd.get(), SOL_SOCKET, SO_ERROR, &error, &len);
          c.sent = error == 0 && ::send(c.fd.get(), request.data(), request.size(), MSG_NOSIGNAL) > 0;
          if (!c.sent) c.fd.reset();
          if (c.sent) ++made;
        } else {
          char buf[512];
          const ssize_t got = ::recv(c.fd.get(), buf, sizeof buf, 0);
          if (got > 0) c.got.append(buf, static_cast<size_t>(got));
          if (got <= 0 || c.got.find("\r\n") != std::string::npos) {
            answered += c.got.starts_with(answer);
            c.fd.reset();
          }
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(run, clients / 4);
  for (auto& t : threads) t.join();
  return {made, answered};
}

// The soft limit of open files raised to the hard one, for a test that holds many connections.
void RaiseOpenFiles() {
  rlimit l{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &l), 0);
  l.rlim_cur = l.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &l), 0);
}

// A device that holds its share of silent connections is refused past it at the accept; another
// device of its /64 is answered and recorded all the same. What the /64 holds in all is bounded,
// so that a device spread over many addresses of its prefix leaves room for the other networks,
// and shared out among its addresses.
TEST_F(DecoyRoadV6, ADeviceRefusedAtItsShareLeavesTheOthersOfItsPrefixServed) {
  const std::string a = "fd00::2", b = "fd00::3";
  AddDevice(a);
  AddDevice(b);
  std::vector<base::Fd> held;
  HoldSilent(a, 85, held);
  EXPECT_EQ(Refused(held), 5);

  EXPECT_EQ(RedisSignIn(b, "b-0"), "+OK\r\n");
  EXPECT_EQ(RouterSignIn(b), "HTTP/1.1 200 OK");
  EXPECT_EQ(RedisSignIn(b, "b-1"), "+OK\r\n");
  std::multiset<std::string> from_b;
  for (int i = 0; i < 50 && from_b.size() < 6; ++i) {
    from_b = EventsFrom(b);
    if (from_b.size() < 6) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(from_b, (std::multiset<std::string>{
                        "connection: Connected to Redis cache", "authentication: Attempted to sign in to Redis",
                        "connection: Connected to Web devices", "request: Signed in to the simulated router",
                        "connection: Connected to Redis cache", "authentication: Attempted to sign in to Redis"}));

  // Ten more addresses of the prefix, 60 silent connections each, while the first device's are
  // still held: the /64 holds 512 in all, its share of the intake. Past it, an address that holds
  // fewer than the one that holds the most takes the place of that one's oldest silent
  // connection, and one that holds as many is refused, so that the eleven even out at 46 or 47
  // each. The addresses take turns slower than a client speaks after its accept, so that no
  // silence is taken for a request on its way.
  for (int i = 0; i < 10; ++i) AddDevice("fd00::1:" + std::to_string(i));
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(300ms);
    HoldSilent("fd00::1:" + std::to_string(i), 60, held);
  }
  const int64_t refused = Refused(held) - 5;
  EXPECT_EQ(refused, 80 + 600 - 512);
  for (size_t from = 0; from < held.size(); from += from == 0 ? 85 : 60) {
    const auto first = held.begin() + static_cast<std::ptrdiff_t>(from);
    const auto open = std::count_if(first, first + (from == 0 ? 85 : 60), [](const base::Fd& c) { return OpenAndQuiet(c.get()); });
    EXPECT_TRUE(open == 46 || open == 47) << open << " held of the device whose connections start at " << from;
  }
  const std::string other = "fd00:0:0:1::5";
  AddDevice(other);
  EXPECT_EQ(RedisSignIn(other, "other-0"), "+OK\r\n") << "a device of another prefix is served";
  // Refused at the accept, or let go for the place it held.
  const json::Value status = Curl("GET", "/api/v1/status").Json();
  EXPECT_EQ(status["workerCoverage"]["rejected"].get<int64_t>() + status["dropped"].get<int64_t>(), 5 + refused);
}

// While one device's sessions fill its /64's share, from five addresses as each address holds a
// part of it, another device of the prefix that keeps coming back is recorded when it is refused,
// but once a second at most: in between it is refused at the accept, only counted, as a device
// that rotates through its prefix would be at every address.
TEST_F(DecoyRoadV6, ADeviceRefusedForItsPrefixsShareIsRecordedOnceASecond) {
  const std::vector<std::string> c = AddDevices("fd00::4:", 5);
  const std::string d = "fd00::5";
  AddDevice(d);
  std::vector<base::Fd> pinging;
  for (int i = 0; i < 80; ++i) {
    pinging.push_back(ConnectFrom(c[static_cast<size_t>(i % 5)], kRedisPort));
    ASSERT_TRUE(pinging.back() && base::WriteAll(pinging.back().get(), "PING\r\n"));
  }
  std::this_thread::sleep_for(500ms);
  // Open, answered or waiting for its turn, and not closed.
  const auto open = [](const base::Fd& p) {
    char b[8];
    const ssize_t n = ::recv(p.get(), b, sizeof b, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && errno == EAGAIN);
  };
  ASSERT_EQ(std::ranges::count_if(pinging, open), 80) << "the first device holds its share";

  const auto start = std::chrono::steady_clock::now();
  constexpr int kTries = 20;
  for (int i = 0; i < kTries; ++i) {
    base::Fd again = ConnectFrom(d, kRedisPort);
    if (again && base::WriteAll(again.get(), "PING\r\n")) {
      EXPECT_TRUE(ClosedUnanswered(again.get(), 2000ms)) << "try " << i;
    }
    std::this_thread::sleep_for(75ms);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(500ms);
  const std::multiset<std::string> from_d = EventsFrom(d);
  const auto recorded = static_cast<double>(from_d.count("connection: Connected to Redis cache"));
  EXPECT_GE(recorded, 1) << "the device's first refusal is recorded";
  EXPECT_LE(recorded, 1 + seconds) << "in " << seconds << " s";
  EXPECT_EQ(from_d.size(), 2 * static_cast<size_t>(recorded)) << "a connection and its refusal each";
}

// A device that floods the cache with a new address of its /64 for every connection, over 2,000
// of them, is recorded about as often as one address that floods: the refusals of its prefix are
// recorded a few times a second in all, not once a second for each address. Another device of
// the prefix, seen before the flood, is still recorded as it comes, at least once every 2 s.
TEST_F(DecoyRoadV6, ADeviceRotatingThroughItsPrefixIsRecordedAsOneAddressIs) {
  RaiseOpenFiles();
  const std::vector<std::string> a = AddDevices("fd00::1:", 2000);
  const std::string b = "fd00::3";
  AddDevice(b);
  ASSERT_EQ(RedisSignIn(b, "b-seen"), "+OK\r\n");
  std::this_thread::sleep_for(1500ms);

  const auto start = std::chrono::system_clock::now();
  auto flood = std::async(std::launch::async, [&] {
    return FloodRotating(a, kDecoy, kRedisPort, 500, "PING\r\n", "+PONG", 10s);
  });
  std::vector<std::future<std::string>> sign_ins;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_until(start + i * 500ms);
    sign_ins.push_back(std::async(std::launch::async, RedisSignIn, b, "b-" + std::to_string(i), 0ms));
  }
  for (auto& s : sign_ins) s.wait();
  const auto [made, answered] = flood.get();
  ASSERT_GE(made, 2000) << "every address of the flood came";

  const size_t from_a = StoredFrom("fd00::1:%", "1").size();
  EXPECT_LE(from_a, 2000u) << made << " connections made, " << answered << " answered";
  const int64_t at = std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count();
  std::array<int, 5> windows{};
  for (const std::string& stored : StoredFrom(b, "at")) {
    const int64_t since = std::stoll(stored) - at;
    if (since >= 0 && since < 10000) ++windows[static_cast<size_t>(since / 2000)];
  }
  for (size_t w = 0; w < windows.size(); ++w) {
    EXPECT_GE(windows[w], 1) << "the second device in seconds " << 2 * w << " to " << 2 * w + 2;
  }
}

// A device that rotates through 200 addresses of its /64, each opening a silent connection a
// second to the web decoy and keeping it, fills its prefix's share of the intake. Another device
// of the prefix, which holds fewer than those addresses, takes the place of the oldest silent
// connection of the address that holds the most: it is answered on either decoy, and recorded.
TEST_F(DecoyRoadV6, ADeviceHoldingThroughItsPrefixLeavesTheOthersOfItsPrefixAnswered) {
  RaiseOpenFiles();
  const std::vector<std::string> a = AddDevices("fd00::2:", 200);
  const std::string b = "fd00::3";
  AddDevice(b);
  std::atomic<bool> stop = false;
  std::thread holding = HoldRotating(a, stop);
  const StopAndJoin join{stop, holding};
  // The prefix's 512 are held within 3 s.
  std::this_thread::sleep_for(4s);

  Answered answered;
  for (int i = 0; i < 40; ++i) {
    const std::string user = "b-" + std::to_string(i), web_user = "b-web-" + std::to_string(i);
    if (RedisSignIn(b, user) == "+OK\r\n") answered.redis.insert(user);
    if (RouterSignIn(b, web_user) == "HTTP/1.1 200 OK") answered.web.insert(web_user);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(answered.redis.size(), 36u);
  EXPECT_GE(answered.web.size(), 36u);
  ExpectStored(b, answered);
}

// As the device above fills its prefix's share of the intake, another device of the prefix that
// signs in on either decoy twice a second from that moment on is answered and recorded. Its cache
// clients stay connected a second after their answers, as clients signed in to do their work do,
// so that it runs a few sessions whenever it asks again: those are no held connections of its
// own, and it takes the places of the addresses that hold the most from the moment the prefix is
// full.
TEST_F(DecoyRoadV6, ADeviceHoldingThroughItsPrefixLeavesTheOthersAnsweredAsItFills) {
  RaiseOpenFiles();
  const std::vector<std::string> a = AddDevices("fd00::2:", 200);
  const std::string b = "fd00::3";
  AddDevice(b);
  std::atomic<bool> stop = false;
  const auto start = std::chrono::steady_clock::now();
  std::thread holding = HoldRotating(a, stop);
  const StopAndJoin join{stop, holding};
  const Answered answered = SignInTwiceASecond(b, start + 3s, 40, 1000ms);
  EXPECT_GE(answered.redis.size(), 36u);
  EXPECT_GE(answered.web.size(), 36u);
  ExpectStored(b, answered);
}

// One address that runs 200 clients at once, each connecting again as soon as its last
// connection has ended, holds only part of its prefix's share of sessions: another device of the
// prefix that signs in on either decoy twice a second is answered and recorded beside it.
TEST_F(DecoyRoadV6, ACrowdFromOneAddressLeavesTheOthersOfItsPrefixAnswered) {
  RaiseOpenFiles();
  const std::string a = "fd00::2", b = "fd00::3";
  AddDevice(a);
  AddDevice(b);
  const auto start = std::chrono::steady_clock::now();
  auto crowd = std::async(std::launch::async, [&] {
    return FloodRotating({a}, kDecoy, kRedisPort, 200, "PING\r\n", "+PONG", 24s);
  });
  const Answered answered = SignInTwiceASecond(b, start + 1s, 40);
  const auto [made, pongs] = crowd.get();
  EXPECT_GT(made, 2000) << "the crowd kept coming";
  EXPECT_GE(answered.redis.size(), 36u) << "the crowd's " << pongs << " of " << made << " answered";
  EXPECT_GE(answered.web.size(), 36u);
  ExpectStored(b, answered);
}

// One source that opens sessions faster than its start limit serves them: it has at most 80
// connections waiting or running (one more is refused at once), and none waits longer than 5 s.
// Every refusal is counted; one that waited is recorded as its session's end, one refused at
// once only counted, so that a source that comes back as fast as it is refused floods nothing.
TEST_F(DecoyRoad, AFastSourceWaitsBoundedAndItsRefusalsAreCounted) {
  Start();
  ASSERT_EQ(Enable({{"redis", {{"tcp", kRedisPort}}}}).status, 200);
  const auto held = HoldTheCache(kRedisPort, [this] { return ActiveWorkers(); });
  ASSERT_EQ(ActiveWorkers(), 4) << "the cache's four places are taken";
  const auto fast = Pinging(kRedisPort, 85, "127.0.3.2");
  const auto sent = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1000ms);
  const auto refused_at_once = std::ranges::count_if(fast, [](const base::Fd& c) { return !OpenAndQuiet(c.get()); });
  EXPECT_EQ(refused_at_once, 5);
  std::this_thread::sleep_until(sent + 3500ms);
  EXPECT_EQ(std::ranges::count_if(fast, [](const base::Fd& c) { return !OpenAndQuiet(c.get()); }), 5)
      << "the others wait";
  for (size_t i = 0; i < fast.size(); ++i) {
    EXPECT_TRUE(ClosedUnanswered(fast[i].get(), 3000ms)) << "connection " << i << " waited past 5 s";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 7s);
  EXPECT_EQ(Curl("GET", "/api/v1/status").Json()["workerCoverage"]["rejected"], 85);
  int64_t ended = 0, connected = 0;
  for (int i = 0; i < 50 && ended < 80; ++i) {
    ended = connected = 0;
    for (const auto& e : AllEvents()) {
      if (e["sourceIp"] != "127.0.3.2") continue;
      connected += e["kind"] == "connection";
      ended += e["kind"] == "protocol-error" && (e["evidence"] == "module or source session limit reached" ||
                                                 e["evidence"] == "engine worker capacity reached");
    }
    if (ended < 80) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(ended, 80);
  EXPECT_EQ(connected, 80);
}

// A burst of sessions from several sources at once, each client leaving once it has its answers:
// every session is served in its turn, and every event of every session is stored, none dropped.
TEST_F(DecoyRoad, NoAnsweredSessionLosesAnEventInABurst) {
  Start();
  ASSERT_EQ(Enable({{"redis", {{"tcp", kRedisPort}}}}).status, 200);
  constexpr int kSessions = 160, kSignIns = 10;
  std::vector<char> answered(kSessions, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kSessions; ++i) {
    clients.emplace_back([&, i] {
      const std::string source = "127.0.0." + std::to_string(2 + i % 4);
      base::Fd c = Connect(kRedisPort, source.c_str());
      std::string script;
      for (int j = 0; j < kSignIns; ++j) {
        script += "AUTH burst-" + std::to_string(i) + " guess" + std::to_string(j) + "\r\n";
      }
      if (!c || !base::WriteAll(c.get(), script)) return;
      std::string got;
      const auto end = std::chrono::steady_clock::now() + 60s;
      while (std::count(got.begin(), got.end(), '\n') < kSignIns && std::chrono::steady_clock::now() < end) {
        const std::string more = ReadFor(c.get(), 200ms, "\n");
        if (more.empty() && !OpenAndQuiet(c.get())) break;
        got += more;
      }
      answered[i] = std::count(got.begin(), got.end(), '\n') == kSignIns;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(std::count(answered.begin(), answered.end(), 1), kSessions);

  // Each session: its connection and its sign-ins, all under its own session id.
  std::map<std::string, int> per_session;
  std::map<int, std::string> session_of;
  for (int round = 0; round < 200; ++round) {
    per_session.clear();
    session_of.clear();
    for (const auto& inc : Incidents()) {
      const json::Value detail = Curl("GET", "/api/v1/incidents/" + inc["id"].get<std::string>()).Json();
      for (const auto& e : detail["events"]) {
        const std::string sid = e["sessionId"];
        ++per_session[sid];
        const std::string evidence = e["evidence"];
        if (const size_t at = evidence.find("burst-"); at != std::string::npos) {
          session_of[std::atoi(evidence.c_str() + at + 6)] = sid;
        }
      }
    }
    int64_t stored = 0;
    for (const auto& [sid, n] : per_session) stored += n;
    if (stored >= kSessions * (kSignIns + 1)) break;
    std::this_thread::sleep_for(100ms);
  }
  for (int i = 0; i < kSessions; ++i) {
    if (!answered[i]) continue;
    ASSERT_TRUE(session_of.contains(i)) << "session " << i << " left no event";
    EXPECT_EQ(per_session[session_of[i]], kSignIns + 1) << "session " << i;
  }
  EXPECT_EQ(Curl("GET", "/api/v1/status").Json()["dropped"], 0);
}

// A session that reaches its engine's event limit keeps its connection, every event up to the
// limit, and the reason it ended.
TEST_F(DecoyRoad, ASessionAtItsEventLimitKeepsItsLastEventAndItsEnd) {
  Start();
  ASSERT_EQ(Enable({{"redis", {{"tcp", kRedisPort}}}},
                   [](json::Value& cfg) {
                     for (auto& m : cfg["modules"]) {
                       if (m["id"] == "redis") m["limits"]["maxEvents"] = 8;
                     }
                   })
                .status,
            200);
  base::Fd c = Connect(kRedisPort);
  ASSERT_TRUE(c);
  std::string script;
  for (int i = 1; i <= 12; ++i) script += "AUTH limit-" + std::to_string(i) + " pw\r\n";
  ASSERT_TRUE(base::WriteAll(c.get(), script));
  ReadFor(c.get(), 5000ms);
  // Events of one millisecond may come back in any order: each kind is counted, and the sign-ins
  // named.
  const json::Value events = IncidentEvents(10);
  std::map<std::string, int> kinds;
  std::set<std::string> sign_ins;
  std::string end;
  for (const auto& e : events) {
    ++kinds[e["kind"]];
    if (e["kind"] == "authentication") sign_ins.insert(e["evidence"]);
    if (e["kind"] == "protocol-error") end = e["evidence"];
  }
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"authentication", 8}, {"connection", 1}, {"protocol-error", 1}}))
      << events;
  std::set<std::string> want;
  for (int i = 1; i <= 8; ++i) want.insert("AUTH username=\"limit-" + std::to_string(i) + "\" password=\"[redacted]\"");
  EXPECT_EQ(sign_ins, want);
  EXPECT_EQ(end, "module session: module event limit reached");
}

TEST_F(DecoyRoad, AKilledWorkerEndsItsSessionAndTheServiceGoesOn) {
  Start();
  ASSERT_EQ(Enable({{"redis", {{"tcp", kRedisPort}}}}).status, 200);
  base::Fd c = Connect(kRedisPort);
  ASSERT_TRUE(c);
  ASSERT_TRUE(base::WriteAll(c.get(), "PING\r\n"));
  EXPECT_NE(ReadFor(c.get(), 1500ms).find("+PONG"), std::string::npos);
  ASSERT_EQ(ActiveWorkers(), 1);
  // The session's worker, and the one booted ahead for the next session, which is replaced.
  const std::vector<pid_t> workers = WorkerPids(child_->Pid());
  ASSERT_GE(workers.size(), 1u);
  for (pid_t w : workers) EXPECT_EQ(kill(w, SIGKILL), 0);
  EXPECT_EQ(ReadFor(c.get(), 3000ms), "") << "the session ends";
  auto ping = base::RunCommand({"redis-cli", "-p", std::to_string(kRedisPort), "PING"}, 10s, 4096);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->out, "PONG\n");
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    for (const auto& inc : Incidents()) {
      const json::Value detail = Curl("GET", "/api/v1/incidents/" + inc["id"].get<std::string>()).Json();
      for (const auto& e : detail["events"]) {
        ended |= e["kind"] == "protocol-error" &&
                 e["evidence"].get<std::string>().find("isolated module ended unexpectedly") != std::string::npos;
      }
    }
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ended);
}

TEST_F(DecoyRoad, ARemoteManagementSessionRecordsOneConnection) {
  Start();
  ASSERT_EQ(Enable({{"apple-remote-desktop", {{"tcp", 13283}}}}).status, 200);
  base::Fd c = Connect(13283);
  ASSERT_TRUE(c);
  ASSERT_TRUE(base::WriteAll(c.get(), "0123456789"));
  EXPECT_EQ(ReadFor(c.get(), 1500ms), "") << "the decoy answers nothing and disconnects";
  const json::Value events = IncidentEvents(2);
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.push_back(e["kind"].get<std::string>() + " " + e["summary"].get<std::string>());
  EXPECT_EQ(kinds, (std::vector<std::string>{"connection Connected to Apple Remote Desktop",
                                             "query Sent data to Apple remote management"}))
      << events;
}

// Sessions that clients end, in every way a client ends them: each is the session's ordinary end,
// never the decoy's, and nothing the client sent before it left is lost.
TEST_F(DecoyRoad, AClientsCloseIsTheSessionsOrdinaryEnd) {
  constexpr int kFTPPort = 12121, kSMTPPort = 12525, kVNCPort = 15900;
  Start();
  ASSERT_EQ(Enable({{"ftp", {{"tcp", kFTPPort}}}, {"smtp", {{"tcp", kSMTPPort}}}, {"vnc", {{"tcp", kVNCPort}}}}).status,
            200);
  const auto session = [](int port, std::string_view send, bool read_banner) {
    base::Fd c = Connect(port);
    ASSERT_TRUE(c);
    if (read_banner) {
      EXPECT_FALSE(ReadFor(c.get(), 300ms).empty()) << port;
    } else {
      std::this_thread::sleep_for(200ms);  // the banner arrives and stays unread
    }
    if (!send.empty()) {
      ASSERT_TRUE(base::WriteAll(c.get(), send));
    }
  };
  constexpr int kEach = 4;
  for (int i = 0; i < kEach; ++i) {
    session(kFTPPort, "", true);                                     // reads the banner and leaves
    session(kFTPPort, "USER alice\r\nPASS summer" + std::to_string(i) + "\r\n", true);  // and closes at once
    session(kSMTPPort, "", false);                                   // leaves with the banner unread
    session(kSMTPPort, "EHLO probe\r\n", false);
    session(kVNCPort, "", false);
  }
  json::Value events;
  int connections = 0, sign_ins = 0;
  for (int i = 0; i < 200; ++i) {
    events = AllEvents();
    connections = sign_ins = 0;
    for (const auto& e : events) {
      connections += e["kind"] == "connection";
      sign_ins += e["summary"] == "Attempted to sign in to the FTP decoy";
    }
    if (connections == 5 * kEach && sign_ins == kEach) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(connections, 5 * kEach) << events;
  EXPECT_EQ(sign_ins, kEach) << "every FTP sign-in is kept\n" << events;
  std::this_thread::sleep_for(500ms);
  for (const auto& e : AllEvents()) {
    EXPECT_NE(e["kind"], "protocol-error") << e;
    EXPECT_EQ(e["evidence"].get<std::string>().find("ended unexpectedly"), std::string::npos) << e;
  }
}

// Processes whose working directory lies below dir.
int ProcessesWorkingIn(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::error_code link;
    const fs::path cwd = fs::read_symlink(e.path() / "cwd", link);
    if (!link && cwd.string().starts_with(dir + "/")) ++n;
  }
  return n;
}

TEST_F(DecoyRoad, AStartAfterACrashRemovesTheWorkersDirectories) {
  Start();
  ASSERT_EQ(Enable({{"redis", {{"tcp", kRedisPort}}}}).status, 200);
  std::vector<base::Fd> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(Connect(kRedisPort));
    ASSERT_TRUE(clients.back());
    ASSERT_TRUE(base::WriteAll(clients.back().get(), "PING\r\n"));
    EXPECT_NE(ReadFor(clients.back().get(), 1500ms).find("+PONG"), std::string::npos);
  }
  // The three sessions' workers, and the one booted ahead for the next session.
  EXPECT_GE(WorkerDirectories().size(), 3u);
  Stop(SIGKILL);
  clients.clear();
  // The workers end with their pipes; their directories stay behind the killed service.
  for (int i = 0; i < 100 && ProcessesWorkingIn(root_ + "/tmp") > 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(ProcessesWorkingIn(root_ + "/tmp"), 0);
  const std::set<std::string> left = WorkerDirectories();
  EXPECT_GE(left.size(), 3u);

  // The new service removes them; what it has now is its own.
  Start();
  for (const std::string& dir : WorkerDirectories()) EXPECT_FALSE(left.contains(dir)) << dir;
}

TEST_F(DecoyRoad, DatagramDecoyAnswersAndRecords) {
  Start();
  ASSERT_EQ(Enable({{"ntp", {{"udp", 123}}}}).status, 200);
  EXPECT_EQ(Status("ntp"), "running: ");
  auto sntp = base::RunCommand({"sh", "-c", "sntp -t 3 127.0.0.1 2>&1"}, 15s, 1 << 16);
  ASSERT_TRUE(sntp) << sntp.error().Message();
  // The decoy answers as an unsynchronised server, which sntp receives and then sets aside.
  EXPECT_NE(sntp->out.find("127.0.0.1: Response dropped: stratum too high"), std::string::npos) << sntp->out;
  json::Value list = WaitForIncidents(1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["moduleId"], "ntp");
}

TEST_F(DecoyRoad, ChangesNeedTheCurrentRevisionAndMoveTheListeners) {
  Start();
  ASSERT_EQ(Enable({{"redis", {{"tcp", kRedisPort}}}}).status, 200);
  ASSERT_TRUE(Connect(kRedisPort));
  // A change made from an older read is refused and changes nothing.
  json::Value stale = Curl("GET", "/api/v1/config").Json();
  stale["revision"] = stale["revision"].get<int64_t>() - 1;
  const Reply refused = Curl("PUT", "/api/v1/config", json::Write(stale));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"settings changed elsewhere; reload before saving"})" "\n");
  EXPECT_TRUE(Connect(kRedisPort));
  // Turning the decoy off closes its port without a restart.
  ASSERT_EQ(Enable({}).status, 200);
  EXPECT_FALSE(Connect(kRedisPort));
  EXPECT_EQ(Status("redis"), "disabled: ");
  EXPECT_EQ(Curl("GET", "/api/v1/status").status, 200);
}

TEST_F(DecoyRoad, GatesKeepContactsOut) {
  Start();
  // A source outside the allowed networks, not on loopback, is closed without an event.
  ASSERT_EQ(base::RunCommand({"ip", "addr", "add", "198.51.100.7/32", "dev", "lo"}, 5s, 1024)->status.code, 0);
  ASSERT_EQ(Enable({{"redis", {{"tcp", kRedisPort}}}}).status, 200);
  base::Fd outside = Connect(kRedisPort, "198.51.100.7");
  ASSERT_TRUE(outside);
  (void)base::WriteAll(outside.get(), "PING\r\n");
  EXPECT_EQ(ReadFor(outside.get(), 1000ms), "");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Incidents().size(), 0u);

  // Monitoring paused: the decoy waits, its port is closed, nothing is recorded.
  ASSERT_EQ(Enable({{"redis", {{"tcp", kRedisPort}}}}, [](json::Value& c) { c["monitoringPaused"] = true; }).status, 200);
  EXPECT_TRUE(Status("redis").starts_with("paused: ")) << Status("redis");
  EXPECT_FALSE(Connect(kRedisPort));
  EXPECT_EQ(Incidents().size(), 0u);
  (void)base::RunCommand({"ip", "addr", "del", "198.51.100.7/32", "dev", "lo"}, 5s, 1024);
}

}  // namespace

namespace {

// An incident at the threshold reaches a webhook channel through the collector, the queue and
// the notification task of the running service.
TEST_F(DecoyRoad, AnIncidentNotifiesAWebhook) {
  auto ca = testpeer::MakeTestCA(root_);
  ASSERT_TRUE(ca) << ca.error().Message();
  auto peer = testpeer::Start({testpeer::kPython, testpeer::SourcePath("internal/core/notify/testdata/https_peer.py"),
                               "--cert", ca->certFile, "--key", ca->keyFile, "--log", root_ + "/https.log"});
  ASSERT_TRUE(peer) << peer.error().Message();
  setenv("VELLASTONE_CA_FILE", ca->caFile.c_str(), 1);
  Start();
  const Reply applied = Enable({}, [&](json::Value& c) {
    c["notifications"].push_back({{"id", "hook"}, {"kind", "webhook"}, {"name", "Hook"}, {"enabled", true},
                                  {"url", "https://127.0.0.1:" + std::to_string(peer->Port()) + "/hook"}});
  });
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(Curl("POST", "/api/v1/test-incident").status, 202);
  ASSERT_TRUE(testpeer::WaitUntil([&] { return !testpeer::ReadLines(root_ + "/https.log").empty(); },
                                  std::chrono::seconds(20)));
  const auto requests = testpeer::ReadLines(root_ + "/https.log");
  EXPECT_EQ(requests[0]["path"], "/hook") << requests[0];
  bool delivered = false;
  ASSERT_TRUE(testpeer::WaitUntil([&] {
    const json::Value list = Curl("GET", "/api/v1/deliveries").Json();
    for (const auto& d : list) delivered |= d["channel"] == "hook" && d["state"] == "delivered";
    return delivered;
  }));
  // The channel's address is a secret: never shown in the clear.
  EXPECT_EQ(Curl("GET", "/api/v1/status").body.find("/hook"), std::string::npos);
}

}  // namespace
