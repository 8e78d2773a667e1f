// Whole sessions through the real worker and the test engine, with real clients on loopback.
#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/process.h"
#include "core/enginehost/host_fixture.h"
#include "engineipc/frame.h"
#include "engineipc/messages.h"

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

// A session of the same client while another holds the state for longer than the wait, as a
// scanner's probes and scripts come at once, is answered from the state as it is; what it changes
// is not kept, and the holder's state is the one the next session finds.
TEST_F(HostTest, SessionsOfOneClientAtOnceAreAllAnswered) {
  Host();
  Module m = TestModule("docker-api", {{"test", "simulation"}});
  m.simulationVersion = 1;
  const int port = Listen(m);
  Client holder(port);
  EXPECT_EQ(holder.Read(8), "visits=1");
  Client concurrent(port);
  EXPECT_EQ(concurrent.Read(8), "visits=2") << "a session of the same client went unanswered";
  concurrent.Close();
  holder.Close();
  Results(2);
  Client next(port);
  EXPECT_EQ(next.Read(8), "visits=2") << "the state of a session that only read was kept";
  next.Close();
  const std::vector<std::string> results = Results(3);
  EXPECT_EQ(std::count(results.begin(), results.end(), "ok"), 3) << ::testing::PrintToString(results);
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

// The relay's rules for the worker's replies, with a stand-in worker that answers the boot and
// then sends each row's replies whatever it is asked. The listener records the service's
// connection first, as the service's accept task does on a plain listener.
class RelayRulesTest : public HostTest {
 protected:
  enum Listener { kPlain, kPlainTLS, kShared, kSharedTLS };

  // The stand-in's frames: "ready", then the replies; read afresh by every worker it starts.
  void Replies(const std::vector<std::string>& replies) {
    base::Fd fd(open(Frames().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    engineipc::Reply ready;
    ready.kind = engineipc::kReplyReady;
    ready.version = engineipc::kProtocolVersion;
    ASSERT_TRUE(engineipc::Write(fd.get(), base::json::Encode(ready)));
    for (const std::string& r : replies) ASSERT_TRUE(engineipc::Write(fd.get(), r));
  }
  // The frames stay within one pipe's buffer, so that the stand-in is done writing before it
  // drains what the service sends.
  std::string StandIn() { return Script("stand-in", "/bin/cat " + Frames() + "\nexec /bin/cat >/dev/null"); }

  // Serves the listener's connections with m, or on a shared port with SharedTestRoutes().
  int Serve(Listener where, const Module& m) {
    const bool tls = where == kPlainTLS || where == kSharedTLS;
    if (where == kShared || where == kSharedTLS) {
      Module routing;
      routing.id = "@routing";
      return Listen(routing, [tls](Session& s) {
        s.routeModules = SharedTestRoutes();
        s.routingKey = "shared/1";
        s.selectRoute = [](const std::string&) { return true; };
        if (tls) s.Transport = "tls";
      });
    }
    return Listen(m, [tls](Session& s) {
      s.EmitServiceEvent("connection", "Connected to " + s.module.name, "", "low");
      if (tls) s.Transport = "tls";
    });
  }

  std::string Frames() const { return root_ + "/frames"; }
};

std::string ReplyOf(const std::string& kind, const std::function<void(engineipc::Reply&)>& fill = {}) {
  engineipc::Reply r;
  r.kind = kind;
  if (fill) fill(r);
  return base::json::Encode(r);
}
std::string Data(size_t n) {
  return ReplyOf(engineipc::kReplyData, [n](engineipc::Reply& r) { r.data = sdk::Bytes(std::string(n, 'd')); });
}
std::string EngineEvent(int n) {
  return ReplyOf(engineipc::kReplyEvent, [n](engineipc::Reply& r) {
    r.event = sdk::Event{"service.probe", "probe", "Probe " + std::to_string(n), "n=" + std::to_string(n), "low"};
  });
}
std::string Closed(const std::string& reason = "", const std::string& error = "") {
  return ReplyOf(engineipc::kReplyClosed, [&](engineipc::Reply& r) {
    if (!reason.empty()) r.end = engineipc::SessionEnd{reason, 0};
    r.error = error;
  });
}
std::string Simulation(const std::string& state) {
  return ReplyOf(engineipc::kReplySimulation, [&](engineipc::Reply& r) { r.data = sdk::Bytes(state); });
}
std::string Selected(int64_t route) {
  return ReplyOf(engineipc::kReplySelected, [route](engineipc::Reply& r) { r.route = route; });
}
std::vector<std::string> Repeat(int n, const std::function<std::string(int)>& reply) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(reply(i));
  return out;
}
std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(RelayRulesTest, EachBrokenReplyEndsTheSessionWithItsReason) {
  auto ids = LoadDecoyIdentities(data_);
  ASSERT_TRUE(ids);
  EngineHostOptions o;
  o.identities = *ids;
  HostWith(StandIn(), std::move(o));
  const std::string invalid = "invalid transport observation";
  const std::string unauthorized = "unauthorized simulation state";
  const struct {
    const char* name;
    Listener where;
    int64_t simulation;  // the decoy's simulationVersion
    std::vector<std::string> replies;
    std::string result;
    size_t client_bytes;
    std::vector<std::string> events;  // the summaries recorded, in order
  } rows[] = {
      {"data of 8,192 bytes is relayed", kPlain, 0, {Data(8192), Closed()}, "ok", 8192, {"Connected to Test decoy"}},
      {"data of 8,193 bytes", kPlain, 0, {Data(8193)}, "engine response limit reached", 0, {"Connected to Test decoy"}},
      {"empty data", kPlain, 0, {Data(0)}, "engine response limit reached", 0, {"Connected to Test decoy"}},
      {"the 9th event of 8", kPlain, 0, Repeat(9, EngineEvent), "engine event limit reached", 0,
       Joined({"Connected to Test decoy"}, Repeat(8, [](int n) { return "Probe " + std::to_string(n); }))},
      {"an event reply without its event", kPlain, 0, {ReplyOf(engineipc::kReplyEvent)}, "engine event limit reached", 0,
       {"Connected to Test decoy"}},
      {"a routing end on a plain listener", kPlain, 0, {Closed(engineipc::kEndUnmatched)}, invalid, 0,
       {"Connected to Test decoy"}},
      {"a TLS end on a plain TCP listener", kPlain, 0, {Closed(engineipc::kEndTLSHandshake)}, invalid, 0,
       {"Connected to Test decoy"}},
      {"a TLS end on a TLS listener", kPlainTLS, 0, {Closed(engineipc::kEndTLSHandshake)}, "ok", 0,
       {"Connected to Test decoy", "Connected to a TLS decoy without completing TLS negotiation"}},
      {"a TLS end after 8 events", kPlainTLS, 0, Joined(Repeat(8, EngineEvent), {Closed(engineipc::kEndTLSHandshake)}),
       invalid, 0, Joined({"Connected to Test decoy"}, Repeat(8, [](int n) { return "Probe " + std::to_string(n); }))},
      {"an end with an error", kPlainTLS, 0, {Closed(engineipc::kEndTLSHandshake, "failed")}, invalid, 0,
       {"Connected to Test decoy"}},
      {"the worker's error, cut", kPlain, 0, {Closed("", std::string(600, 'e'))}, "module session: " + std::string(512, 'e'),
       0, {"Connected to Test decoy"}},
      {"an unknown kind", kPlain, 0, {ReplyOf("bogus")}, "unexpected engine reply kind", 0, {"Connected to Test decoy"}},
      {"a reply of the boot in a session", kPlain, 0, {ReplyOf(engineipc::kReplyReady)}, "unexpected engine reply kind", 0,
       {"Connected to Test decoy"}},
      {"a reply that is not JSON", kPlain, 0, {"{\"kind\":"}, "invalid engine reply", 0, {"Connected to Test decoy"}},
      {"a reply of the wrong shape", kPlain, 0, {R"({"kind":"data","data":17})"}, "invalid engine reply", 0,
       {"Connected to Test decoy"}},
      {"a route choice on a plain listener", kPlain, 0, {Selected(0)}, "invalid shared route selection", 0,
       {"Connected to Test decoy"}},
      {"a data connection for a decoy without passive data", kPlain, 0,
       {ReplyOf(engineipc::kReplyPassive, [](engineipc::Reply& r) { r.passive = sdk::PassiveRequest{"listen", {}}; })},
       "unauthorized passive channel", 0, {"Connected to Test decoy"}},
      {"simulation state without a lease", kPlain, 0, {Simulation(R"({"a":1})")}, unauthorized, 0,
       {"Connected to Test decoy"}},
      {"empty simulation state", kPlain, 1, {Simulation("")}, unauthorized, 0, {"Connected to Test decoy"}},
      {"simulation state that is no object", kPlain, 1, {Simulation("[1]")}, "invalid or oversized simulation state", 0,
       {"Connected to Test decoy"}},
      {"the 129th simulation store", kPlain, 1, Repeat(129, [](int n) { return Simulation(R"({"n":)" + std::to_string(n) + "}"); }),
       unauthorized, 0, {"Connected to Test decoy"}},
      {"data before the route on a shared TCP port", kShared, 0, {Data(1)}, "shared engine sent data before selection", 0,
       {}},
      {"data before the route on a shared TLS port is relayed", kSharedTLS, 0, {Data(5), Closed(engineipc::kEndIdle)},
       "ok", 5, {}},
      {"an event before the route", kShared, 0, {EngineEvent(1)}, "shared engine emitted an unattributed event", 0, {}},
      {"simulation state before the route", kShared, 0, {Simulation(R"({"a":1})")}, unauthorized, 0, {}},
      {"a route past the last", kShared, 0, {Selected(2)}, "invalid shared route selection", 0, {}},
      {"a second route choice", kShared, 0, {Selected(1), Selected(0)}, "invalid shared route selection", 0,
       {"Connected to Test beta"}},
      {"a routing end after the route", kShared, 0, {Selected(0), Closed(engineipc::kEndUnmatched)}, invalid, 0,
       {"Connected to Test alpha"}},
      {"an idle end before the route records nothing", kShared, 0, {Closed(engineipc::kEndIdle)}, "ok", 0, {}},
      {"a TLS end on a shared TCP port", kShared, 0, {Closed(engineipc::kEndTLSHandshake)}, invalid, 0, {}},
  };
  for (const auto& row : rows) {
    Replies(row.replies);
    Module m = TestModule("decoy");
    m.limits.maxEvents = 8;
    m.simulationVersion = row.simulation;
    Client c(Serve(row.where, m));
    EXPECT_EQ(c.Read(1 << 20).size(), row.client_bytes) << row.name;
    EXPECT_EQ(Results(1), std::vector<std::string>{row.result}) << row.name;
    std::vector<std::string> summaries;
    for (const auto& e : Events()) summaries.push_back(e.summary);
    EXPECT_EQ(summaries, row.events) << row.name;
  }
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
