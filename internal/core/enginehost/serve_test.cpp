// Whole sessions through the real worker and the test engine, with real clients on loopback.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/process.h"
#include "core/enginehost/host_fixture.h"

namespace core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kWorkerGone = "isolated module ended unexpectedly or reached a resource limit";

// Reads one JSON object the test engine answered.
base::json::Value ReadJSON(Client& c) {
  std::string text;
  while (text.empty() || text.back() != '}') {
    const std::string got = c.Read(1);
    if (got.empty()) break;
    text += got;
  }
  auto v = base::json::Parse(text);
  return v ? *v : base::json::Value();
}

TEST_F(HostTest, ServesAnEchoSessionAndRecordsItsEvents) {
  Host();
  const int port = Listen(TestModule("echo", {{"banner", "hello\r\n"}}));
  Client c(port);
  ASSERT_TRUE(c.Connected());
  EXPECT_EQ(c.Read(7), "hello\r\n");
  ASSERT_TRUE(c.Send("ping"));
  EXPECT_EQ(c.Read(4), "ping");
  c.ShutdownWrite();
  EXPECT_TRUE(c.Closed());
  EXPECT_EQ(Results(1), std::vector<std::string>{"ok"});

  Module events = TestModule("events", {{"test", "events"}, {"count", "9"}});
  events.limits.maxEvents = 8;
  const int port2 = Listen(events);
  Client e(port2);
  EXPECT_TRUE(e.Closed());
  EXPECT_EQ(Results(1), std::vector<std::string>{"module session: module event limit reached"});
  const auto recorded = Events();
  ASSERT_EQ(recorded.size(), 8u);
  EXPECT_EQ(recorded[0].kind, "probe");
  EXPECT_EQ(recorded[0].summary, "Test event 1");
  EXPECT_EQ(recorded[0].detection, "service.probe");
  EXPECT_EQ(recorded[7].evidence, "n=8");
}

TEST_F(HostTest, ASessionEndsWithItsWorker) {
  Host();
  const int port = Listen(TestModule("echo", {{"banner", "up\n"}}));
  Client c(port);
  ASSERT_EQ(c.Read(3), "up\n");
  const auto workers = ChildProcesses();
  ASSERT_EQ(workers.size(), 1u);
  kill(workers[0], SIGKILL);
  EXPECT_TRUE(c.Closed());
  EXPECT_EQ(Results(1), std::vector<std::string>{kWorkerGone});
}

TEST_F(HostTest, TheServiceStopEndsItsSessions) {
  Host();
  const int port = Listen(TestModule("echo", {{"banner", "up\n"}}));
  Client a(port), b(port);
  ASSERT_EQ(a.Read(3), "up\n");
  ASSERT_EQ(b.Read(3), "up\n");
  service_.request_stop();
  EXPECT_TRUE(a.Closed());
  EXPECT_TRUE(b.Closed());
  EXPECT_EQ(Results(2).size(), 2u);
  Client late(port);
  EXPECT_TRUE(late.Closed());
  EXPECT_EQ(Results(3).back(), kCanceled);
}

TEST_F(HostTest, ClientInputBeyondItsLimitEndsTheSession) {
  Host();
  Module m = TestModule("echo");
  m.limits.inputKiB = 16;
  const int port = Listen(m);
  Client c(port);
  ASSERT_TRUE(c.Send(std::string(16 * 1024 + 1, 'i')));
  const std::string echoed = c.Read(1 << 20);
  EXPECT_LE(echoed.size(), 16u * 1024) << "the piece over the limit never reached the worker";
  EXPECT_EQ(Results(1), std::vector<std::string>{kWorkerGone});
}

TEST_F(HostTest, ASilentClientIsToldItsInputEnded) {
  Host();
  const int port = Listen(TestModule("web", {{"banner", "hi\n"}}));
  Client web(port);
  ASSERT_EQ(web.Read(3), "hi\n");
  // After 10 s of silence the worker is told "eof" and finishes the session itself.
  EXPECT_TRUE(web.Closed());
  EXPECT_EQ(Results(1), std::vector<std::string>{"ok"});
}

// However a client leaves, reading the banner or not, its close is the session's ordinary end,
// on a decoy with passive data as on any other, and what it sent before it left is handled.
TEST_F(HostTest, AClientsCloseIsTheSessionsOrdinaryEnd) {
  Host();
  const struct {
    const char* name;
    const char* send;
    bool read_banner;  // else it closes with the banner unread, which resets the connection
  } rows[] = {
      {"reads the banner and closes", "", true},
      {"sends a command and closes at once", "id", true},
      {"closes with the banner unread", "", false},
      {"sends a command and closes with the banner unread", "uname", false},
  };
  for (const bool passive : {false, true}) {
    Module m = TestModule("shell", {{"test", "shell"}, {"banner", "$ "}});
    m.passiveData = passive;
    const int port = Listen(m);
    std::vector<std::string> commands;
    for (size_t i = 0; i < std::size(rows); ++i) {
      const auto& row = rows[i];
      const std::string name = std::string(row.name) + (passive ? " (passive data)" : "");
      Client c(port);
      if (row.read_banner) EXPECT_EQ(c.Read(2), "$ ") << name;
      if (*row.send) {
        ASSERT_TRUE(c.Send(row.send)) << name;
        commands.push_back(row.send);
      }
      if (row.read_banner) {
        c.Close();
      } else {
        c.CloseUnread();
      }
      EXPECT_EQ(Results(i + 1).back(), "ok") << name;
      std::vector<std::string> recorded;
      for (const auto& e : Events()) recorded.push_back(e.evidence);
      EXPECT_EQ(recorded, commands) << name;
    }
  }
}

TEST_F(HostTest, TLSDecoysShowTheirCertificate) {
  auto ids = LoadDecoyIdentities(data_);
  ASSERT_TRUE(ids);
  EngineHostOptions o;
  o.identities = *ids;
  Host(std::move(o));
  const int port = Listen(TestModule("router", {{"hostname", "OpenWrt"}, {"banner", "welcome\n"}, {"test", "close"}}),
                          [](Session& s) { s.Transport = "tls"; });
  auto r = base::RunCommand({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername",
                             "openwrt.local", "-ign_eof"},
                            seconds(30), 1 << 20);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(r->out.find("subject=CN = openwrt.local"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("welcome"), std::string::npos) << r->out;
  EXPECT_EQ(Results(1), std::vector<std::string>{"ok"});

  // A client that never completes the handshake is recorded as a TLS negotiation.
  Client plain(port);
  ASSERT_TRUE(plain.Send("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(plain.Closed());
  EXPECT_EQ(Results(2).back(), "ok");
  const auto events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().summary, "Connected to a TLS decoy without completing TLS negotiation");
}

TEST_F(HostTest, SimulationStateFollowsTheAttacker) {
  Host();
  Module m = TestModule("router", {{"test", "simulation"}});
  m.simulationVersion = 1;
  const int port = Listen(m);
  // The engine counts the visits of its "connect" call.
  const auto visit = [&](Client& c) { return c.Read(8); };
  {
    Client c(port);
    EXPECT_EQ(visit(c), "visits=1");
  }
  Results(1);
  Client again(port);
  EXPECT_EQ(visit(again), "visits=2");
  // A second session of the same attacker waits until the first gives the state back.
  Client waiting(port);
  std::this_thread::sleep_for(milliseconds(300));
  again.Close();
  EXPECT_EQ(waiting.Read(8), "visits=3");
  // Another address is another attacker.
  Client other(port, "127.0.0.2");
  EXPECT_EQ(visit(other), "visits=1");
}

TEST_F(HostTest, PassiveChannelsForDecoysWithPassiveData) {
  Host();
  Module m = TestModule("ftp", {{"test", "passive"}});
  m.passiveData = true;
  const int port = Listen(m);
  Client c(port);
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(c.Send("x"));
    const auto result = ReadJSON(c);
    const std::string address = result.value("address", "");
    ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u) << i << ": " << result.dump();
    if (i == 0) {
      EXPECT_TRUE(Client(std::stoi(address.substr(10))).Connected()) << "listening";
    }
  }
  ASSERT_TRUE(c.Send("x"));
  EXPECT_TRUE(c.Closed());
  EXPECT_EQ(Results(1), std::vector<std::string>{"unauthorized passive channel"});
}

TEST_F(HostTest, SharedPortsGrantTheRouteTheWorkerChose) {
  Host();
  std::atomic<bool> enabled{true};
  const int port = ListenShared([&](const std::string& id) { return id == "beta" && enabled.load(); });
  Client c(port);
  ASSERT_TRUE(c.Send("b-hello"));
  EXPECT_EQ(c.Read(17), "I am beta\nb-hello");
  c.ShutdownWrite();
  EXPECT_TRUE(c.Closed());
  EXPECT_EQ(Results(1), std::vector<std::string>{"ok"});
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].summary, "Connected to Test beta");
  EXPECT_EQ(events[0].severity, "low");

  enabled = false;
  Client refused(port);
  ASSERT_TRUE(refused.Send("b"));
  EXPECT_TRUE(refused.Closed());
  EXPECT_EQ(Results(2).back(), "selected decoy is no longer enabled");
  Client unmatched(port);
  ASSERT_TRUE(unmatched.Send("z"));
  EXPECT_TRUE(unmatched.Closed());
  EXPECT_EQ(Results(3).back(), "ok");
  EXPECT_EQ(Events().size(), 2u) << "the refused grant emitted nothing";
  EXPECT_EQ(Events().back().summary, "Sent data with no matching decoy protocol");
}

TEST_F(HostTest, AHundredConnectionsFromOneSource) {
  Host();
  const int port = Listen(TestModule("echo", {{"banner", "hi\n"}}));
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> served{0}, refused{0};
  std::atomic<int64_t> most_workers{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 100; ++i) {
    clients.emplace_back([&] {
      Client c(port);
      if (c.Read(3) != "hi\n") {
        ++refused;
        return;
      }
      released.wait();
      c.Send("ping");
      if (c.Read(4) == "ping") ++served;
    });
  }
  // The first four sessions run, 32 (the source's share of the queue) wait for their turn, the
  // rest are refused at once.
  for (int i = 0; i < 200 && static_cast<int>(Results(0, milliseconds(0)).size()) < 64; ++i) {
    most_workers = std::max(most_workers.load(), host_->ActiveWorkers());
    std::this_thread::sleep_for(milliseconds(25));
  }
  EXPECT_EQ(host_->ActiveWorkers(), 4);
  EXPECT_LE(ChildProcesses().size(), 4u);
  go.set_value();
  for (auto& t : clients) t.join();
  const auto results = Results(100);
  EXPECT_EQ(served, 36);
  EXPECT_EQ(refused, 64);
  EXPECT_EQ(std::count(results.begin(), results.end(), "ok"), 36);
  EXPECT_EQ(std::count(results.begin(), results.end(), "module or source session limit reached"), 64);
  EXPECT_LE(most_workers, 4);
  EXPECT_EQ(host_->Coverage()["rejected"], 64);
}

}  // namespace
}  // namespace core
