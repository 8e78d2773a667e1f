#include "moduleworker/worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <tuple>

#include "base/file.h"
#include "engineipc/codec.h"
#include "engineipc/frame.h"
#include "engineipc/messages.h"
#include "moduleworker/engine_call.h"

namespace moduleworker {
namespace {

// An engine of the build, by its path under the engine folder.
std::string BuiltEngine(const std::string& path) {
  auto b = base::ReadFileLimited(std::string(VS_ENGINE_DIR) + "/" + path, 16 << 20, "too large");
  EXPECT_TRUE(b) << path << ": " << b.error().Message();
  return b ? *b : std::string();
}

const std::string& TestEngine() {
  static const std::string bytes = BuiltEngine("testing/testengine.wasm");
  return bytes;
}

// Run on a pair of pipes in a thread of its own; the test plays the service.
class Worker {
 public:
  Worker() {
    // A write to a worker that has ended fails with EPIPE instead of ending the test.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    to_worker_.reset(in[1]);
    from_worker_.reset(out[0]);
    fcntl(in[1], F_SETPIPE_SZ, 1 << 20);
    fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
    thread_ = std::thread([this, r = in[0], w = out[1]] {
      result_ = Run(r, w);
      close(r);
      close(w);
    });
  }
  ~Worker() {
    to_worker_.reset();
    if (thread_.joinable()) thread_.join();
  }

  // A worker that ended its session early (a limit reached) has closed its input: what is
  // written after that is lost, as it is for the service, and the replies tell what happened.
  void Raw(std::string_view payload) { Sent(engineipc::Write(to_worker_.get(), payload)); }
  template <class T>
  void Send(const T& message) {
    Sent(engineipc::Send(to_worker_.get(), message));
  }
  static void Sent(const base::Status& sent) {
    if (!sent) EXPECT_EQ(sent.error().Sys(), EPIPE) << sent.error().Message();
  }

  void Boot(engineipc::Limits limits = {}, std::vector<std::string> engines = {TestEngine()}, bool routing = false) {
    engineipc::Boot boot;
    boot.limits = limits.Effective();
    boot.routing = routing;
    boot.artifacts = static_cast<int64_t>(engines.size());
    Send(boot);
    for (const std::string& e : engines) Raw(e);
  }

  // The next reply; nullopt once the worker's output has ended.
  std::optional<engineipc::Reply> Next() {
    struct pollfd p = {from_worker_.get(), POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) {
      ADD_FAILURE() << "no reply within 20 s";
      return std::nullopt;
    }
    auto frame = engineipc::Read(from_worker_.get(), engineipc::kMaxEnvelope);
    if (!frame) return std::nullopt;
    engineipc::Reply reply;
    EXPECT_TRUE(base::json::Decode(*frame, reply, false));
    return reply;
  }

  void ExpectReady() {
    auto r = Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, "ready");
    EXPECT_EQ(r->version, 5);
  }

  // Every reply until the output ends.
  std::vector<engineipc::Reply> Rest() {
    std::vector<engineipc::Reply> out;
    while (auto r = Next()) out.push_back(std::move(*r));
    return out;
  }

  // Closes the service's side and returns what Run returned: "" for success.
  std::string Result() {
    to_worker_.reset();
    thread_.join();
    return result_ ? "" : result_.error().Message();
  }

  void CloseInput() { to_worker_.reset(); }

 private:
  base::Fd to_worker_, from_worker_;
  std::thread thread_;
  base::Status result_;
};

engineipc::Request SessionRequest(sdk::StringMap persona, std::string transport = "tcp") {
  engineipc::Request r;
  r.kind = engineipc::kRequestSession;
  engineipc::Session& s = r.session.emplace();
  s.transport = std::move(transport);
  s.profile.persona = std::move(persona);
  s.localAddress = "192.0.2.1:6379";
  s.remoteAddress = "192.0.2.9:50000";
  return r;
}

engineipc::Request Data(std::string bytes) {
  engineipc::Request r;
  r.kind = engineipc::kRequestData;
  r.data = sdk::Bytes(std::move(bytes));
  return r;
}

engineipc::Request Kind(const char* kind) {
  engineipc::Request r;
  r.kind = kind;
  return r;
}

// What the session's replies add up to.
struct Transcript {
  std::string data;
  std::vector<size_t> chunks;
  std::vector<sdk::Event> events;
  std::vector<engineipc::Reply> other;
  std::optional<engineipc::Reply> closed;
};

Transcript Collect(std::vector<engineipc::Reply> replies) {
  Transcript t;
  for (engineipc::Reply& r : replies) {
    if (r.kind == "data") {
      t.data += r.data;
      t.chunks.push_back(r.data.size());
    } else if (r.kind == "event") {
      t.events.push_back(*r.event);
    } else if (r.kind == "closed") {
      t.closed = std::move(r);
    } else {
      t.other.push_back(std::move(r));
    }
  }
  return t;
}

TEST(EngineOutput, OneValueDecodedStrictly) {
  const struct {
    const char* text;
    const char* error;  // "" for accepted
  } rows[] = {
      {R"({"data":"aGk=","state":{"n":1},"events":[],"close":true})" "\n", ""},
      {R"(  {"close":false}  )", ""},
      {R"({"data":"aGk="}{"data":"aGk="})", "trailing engine output"},
      {R"({"close":true} x)", "trailing engine output"},
      {R"({"data":"","extra":1})", "json: unknown field \"extra\""},
      {R"({"close":tru)", "json: "},
  };
  for (const auto& r : rows) {
    sdk::Output out;
    auto d = DecodeEngineOutput(r.text, out);
    EXPECT_TRUE(d ? std::string_view(r.error).empty() : d.error().Message().starts_with(r.error))
        << r.text << ": " << (d ? "accepted" : d.error().Message());
    if (std::string_view(r.error) == "trailing engine output") {
      EXPECT_EQ(out, sdk::Output{});
    }
  }
}

TEST(WorkerBoot, RefusesBadBoots) {
  engineipc::Boot v4;
  v4.version = 4;
  engineipc::Boot small;
  small.limits.memoryMiB = 8;
  engineipc::Boot two;
  two.artifacts = 2;
  engineipc::Boot five;
  five.routing = true;
  five.artifacts = 5;
  const struct {
    const char* name;
    std::string boot;
    const char* error;
  } rows[] = {
      {"version 4", base::json::Encode(v4), "incompatible worker interface"},
      {"not JSON", "hello", "incompatible worker interface"},
      {"over 4096 bytes", std::string(4097, ' '), "invalid engine frame length"},
      {"limits out of range", base::json::Encode(small), "module resource limits are outside the allowed range"},
      {"two engines without routing", base::json::Encode(two), "invalid worker artifact count"},
      {"five engines", base::json::Encode(five), "invalid worker artifact count"},
  };
  for (const auto& r : rows) {
    Worker w;
    w.Raw(r.boot);
    EXPECT_TRUE(w.Rest().empty()) << r.name;
    EXPECT_EQ(w.Result(), r.error) << r.name;
  }
}

TEST(WorkerBoot, AnEngineThatDoesNotBuildGetsTheBareErrorReply) {
  Worker w;
  w.Boot({}, {"not a module"});
  auto replies = w.Rest();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].kind, "");
  EXPECT_TRUE(replies[0].error.starts_with("invalid module")) << replies[0].error;
  EXPECT_EQ(w.Result(), replies[0].error);
}

TEST(WorkerBoot, SharedArtifactsUpTo32MiB) {
  const std::string half(16 << 20, 'x');
  {
    Worker w;
    w.Boot({}, {half, half}, true);
    w.ExpectReady();
  }
  Worker w;
  w.Boot({}, {half, half, "x"}, true);
  EXPECT_TRUE(w.Rest().empty());
  EXPECT_EQ(w.Result(), "shared engine artifacts exceed 32 MiB");
}

TEST(WorkerBatch, AnswersAtMost130Calls) {
  Worker w;
  w.Boot();
  w.ExpectReady();
  for (int i = 0; i < 130; ++i) {
    engineipc::Request call;
    call.kind = "call";
    call.input.emplace().kind = i == 7 ? "data" : "test";
    if (i == 7) call.input->persona = {{"test", "trap"}};
    w.Send(call);
    auto r = w.Next();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->kind, "result");
    // A failed call is answered and the loop goes on.
    EXPECT_EQ(r->error.empty(), i != 7) << r->error;
  }
  EXPECT_FALSE(w.Next());
  EXPECT_EQ(w.Result(), "");
}

TEST(WorkerBatch, RefusesMisplacedRequests) {
  engineipc::Request routes = SessionRequest({});
  routes.session->routes.push_back({});
  engineipc::Request call_without_input = Kind("call");
  const struct {
    const char* name;
    std::string request;
    bool routing;
    const char* error;
  } rows[] = {
      {"not JSON", "{", false, "invalid worker request"},
      {"unknown kind", base::json::Encode(Kind("data")), false, "invalid worker request kind"},
      {"call without input", base::json::Encode(call_without_input), false, "invalid worker request kind"},
      {"session without session", base::json::Encode(Kind("session")), false, "invalid worker request kind"},
      {"routes without routing", base::json::Encode(routes), false, "unexpected shared routes"},
      {"call when routed", base::json::Encode(Kind("call")), true, "invalid worker request kind"},
      {"route count", base::json::Encode(SessionRequest({})), true, "shared route/artifact count mismatch"},
  };
  for (const auto& r : rows) {
    Worker w;
    w.Boot({}, {TestEngine()}, r.routing);
    w.ExpectReady();
    w.Raw(r.request);
    EXPECT_TRUE(w.Rest().empty()) << r.name;
    EXPECT_EQ(w.Result(), r.error) << r.name;
  }
}

TEST(WorkerSession, EngineCloseEndsWithoutError) {
  Worker w;
  w.Boot();
  w.ExpectReady();
  w.Send(SessionRequest({{"test", "close"}, {"banner", "hello"}}));
  Transcript t = Collect(w.Rest());
  EXPECT_EQ(t.data, "hello");
  ASSERT_TRUE(t.closed);
  EXPECT_FALSE(t.closed->end);
  EXPECT_EQ(t.closed->error, "");
  EXPECT_EQ(w.Result(), "");
}

TEST(WorkerSession, EndOfInputClosesQuietlyButFails) {
  Worker w;
  w.Boot();
  w.ExpectReady();
  w.Send(SessionRequest({{"banner", "hi"}}));
  w.Send(Data("ping"));
  w.Send(Kind("eof"));
  Transcript t = Collect(w.Rest());
  EXPECT_EQ(t.data, "hiping");
  ASSERT_TRUE(t.closed);
  EXPECT_EQ(t.closed->error, "");
  EXPECT_EQ(w.Result(), "end of input");
}

// Each case serves one session: the requests after the session request, and what ends it.
struct SessionCase {
  const char* name;
  sdk::StringMap persona;
  engineipc::Limits limits;
  std::vector<engineipc::Request> requests;
  std::string error;  // of the "closed" reply
};

Transcript Serve(const SessionCase& c, Worker& w) {
  w.Boot(c.limits);
  w.ExpectReady();
  w.Send(SessionRequest(c.persona));
  for (const engineipc::Request& r : c.requests) w.Send(r);
  return Collect(w.Rest());
}

TEST(WorkerSession, LimitsAndBadStreamRequests) {
  engineipc::Limits events8;
  events8.maxEvents = 8;
  engineipc::Limits output16;
  output16.outputKiB = 16;
  engineipc::Limits input16;
  input16.inputKiB = 16;
  engineipc::Limits fast;
  fast.callTimeoutMs = 100;
  std::vector<engineipc::Request> many(127, Data("x"));
  engineipc::Request passive = Kind("passive-result");
  passive.passive = sdk::PassiveResult{};
  const SessionCase cases[] = {
      {"128 engine calls", {}, {}, many, "module interaction limit reached"},
      {"empty data", {}, {}, {Data("")}, "invalid stream envelope"},
      {"8193 bytes of data", {}, {}, {Data(std::string(8193, 'x'))}, "invalid stream envelope"},
      {"unknown stream kind", {}, {}, {Kind("call")}, "invalid stream envelope"},
      {"passive result without capability", {}, {}, {passive}, "invalid stream envelope"},
      {"admit without routes", {}, {}, {Kind("admit")}, "invalid stream envelope"},
      {"events over maxEvents", {{"test", "events"}, {"count", "10"}}, events8, {Data("x")}, "module event limit reached"},
      {"output over outputKiB", {{"test", "write"}, {"bytes", "16385"}}, output16, {Data("x")},
       "module response byte limit reached"},
      {"input over inputKiB", {}, input16, {Data(std::string(8192, 'a')), Data(std::string(8192, 'b')), Data("c")},
       "module input byte limit reached"},
      {"a call that never returns", {{"test", "loop"}}, fast, {Data("x")},
       "engine execution failed: instance closed: call deadline exceeded"},
      {"a trap", {{"test", "trap"}}, {}, {Data("x")}, ""},
      {"passive request without capability", {{"test", "passive"}}, {}, {Data("x")},
       "passive data capability was not granted"},
      {"simulation state without capability", {{"test", "simulation"}}, {}, {Data("x")},
       "simulation capability was not granted"},
  };
  for (const SessionCase& c : cases) {
    Worker w;
    Transcript t = Serve(c, w);
    ASSERT_TRUE(t.closed) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(t.closed->error.starts_with("engine execution failed: ")) << c.name << ": " << t.closed->error;
    } else {
      EXPECT_EQ(t.closed->error, c.error) << c.name;
    }
    EXPECT_EQ(w.Result(), t.closed->error) << c.name;
  }
}

TEST(WorkerSession, EventsUpToTheLimitAreSent) {
  engineipc::Limits events8;
  events8.maxEvents = 8;
  Worker w;
  Transcript t = Serve({"", {{"test", "events"}, {"count", "10"}}, events8, {Data("x")}, ""}, w);
  EXPECT_EQ(t.events.size(), 8u);
  EXPECT_EQ(t.events[7].summary, "Test event 8");
}

std::string Le32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(WorkerSession, CommandsPipelinedInOneWriteKeepTheirRecord) {
  // An OP_MSG {ping: 1}, and a header whose length is past the largest message.
  const std::string ping = Le32(36) + Le32(1) + Le32(0) + Le32(2013) + Le32(0) + '\0' + Le32(15) + "\x10ping" + '\0' +
                           Le32(1) + '\0';
  const std::string malformed = Le32(40000) + std::string(12, '\0');
  // A camera keep-alive frame: magic, command 93, no body, channel 0, class 0x6414, offset 0.
  const std::string magic = Le32(0x0ABCDEF0);
  const std::string keepalive = magic + Le32(93) + Le32(0) + Le32(0) + std::string("\0\0\x14\x64", 4) + Le32(0);
  const struct {
    const char* name;
    std::string engine;
    std::string write;
    size_t kept;           // events of the engine's own, each with summary
    const char* summary;
    const char* evidence;  // of the last event
    size_t replies;        // camera frames answered
  } cases[] = {
      // The engine's protocol error clears its answers and closes.
      {"32 pings then a malformed message", "mongodb.wasm", Repeat(ping, 32) + malformed, 31,
       "Checked the MongoDB service", "event limit exceeded; 2 of 33 events cut", 0},
      // Every frame is answered and the session goes on.
      {"40 camera keep-alives", "reolink.wasm", Repeat(keepalive, 40), 31, "Kept the camera session open",
       "event limit exceeded; 9 of 40 events cut", 40},
  };
  for (const auto& c : cases) {
    Worker w;
    w.Boot({}, {BuiltEngine(c.engine)});
    w.ExpectReady();
    w.Send(SessionRequest({}));
    w.Send(Data(c.write));
    w.Send(Kind("eof"));
    Transcript t = Collect(w.Rest());
    ASSERT_TRUE(t.closed) << c.name;
    EXPECT_EQ(t.closed->error, "") << c.name;
    size_t replies = 0;
    for (size_t at = t.data.find(magic); at != std::string::npos; at = t.data.find(magic, at + 1)) ++replies;
    EXPECT_EQ(replies, c.replies) << c.name;
    EXPECT_EQ(t.events.size(), c.kept + 1) << c.name;
    if (t.events.size() != c.kept + 1) continue;
    for (size_t i = 0; i < c.kept; ++i) EXPECT_EQ(t.events[i].summary, c.summary) << c.name << " " << i;
    EXPECT_EQ(t.events.back().kind, "protocol-error") << c.name;
    EXPECT_EQ(t.events.back().evidence, c.evidence) << c.name;
  }
}

TEST(WorkerSession, WritesAreCutIntoDataReplies) {
  Worker w;
  Transcript t = Serve({"", {{"test", "write"}, {"bytes", "20000"}}, {}, {Kind("eof")}, ""}, w);
  EXPECT_EQ(t.chunks, (std::vector<size_t>{8192, 8192, 3616}));
}

TEST(WorkerSession, FramesFollowTheirDelays) {
  Worker w;
  Transcript t = Serve({"", {{"test", "frames"}, {"count", "3"}, {"delay", "20"}}, {}, {Kind("eof")}, ""}, w);
  EXPECT_EQ(t.data, "abc");
  EXPECT_EQ(t.chunks.size(), 3u);
}

TEST(WorkerSession, MemoryGrowthPastTheLimitFailsInsideTheEngine) {
  engineipc::Limits small;
  small.memoryMiB = 16;
  Worker w;
  Transcript t = Serve({"", {{"test", "grow"}, {"mib", "32"}}, small, {Data("x"), Kind("eof")}, ""}, w);
  EXPECT_EQ(t.data, "out of memoryout of memory");
  ASSERT_TRUE(t.closed);
  EXPECT_EQ(t.closed->error, "");
}

TEST(WorkerSession, PassiveRequestsWaitForTheServicesResult) {
  Worker w;
  w.Boot();
  w.ExpectReady();
  engineipc::Request session = SessionRequest({{"test", "passive"}});
  session.session->profile.passiveData = true;
  w.Send(session);
  w.Send(Data("PASV"));
  auto asked = w.Next();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->kind, "passive");
  EXPECT_EQ(asked->passive, (sdk::PassiveRequest{"listen", {}}));
  engineipc::Request result = Kind("passive-result");
  result.passive = sdk::PassiveResult{0, "", "192.0.2.1:40000", ""};
  w.Send(result);
  auto answer = w.Next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->data, R"({"address":"192.0.2.1:40000"})");
  // A second result while the first still waits ends the stream.
  w.Send(result);
  w.Send(result);
  Transcript t = Collect(w.Rest());
  ASSERT_TRUE(t.closed);
  EXPECT_EQ(t.closed->error, "context canceled");
}

TEST(WorkerSession, SimulationStateTravelsWithCapability) {
  Worker w;
  w.Boot();
  w.ExpectReady();
  engineipc::Request session = SessionRequest({{"test", "simulation"}});
  session.session->profile.simulationVersion = 1;
  session.session->simulation = sdk::RawJSON(R"({"visits":2})");
  w.Send(session);
  w.Send(Kind("eof"));
  Transcript t = Collect(w.Rest());
  ASSERT_EQ(t.other.size(), 1u);
  EXPECT_EQ(t.other[0].kind, "simulation");
  EXPECT_EQ(t.other[0].data, R"({"visits":3})");
  EXPECT_EQ(t.data, "visits=3");

  Worker unversioned;
  unversioned.Boot();
  unversioned.ExpectReady();
  session.session->profile.simulationVersion = 0;
  unversioned.Send(session);
  Transcript refused = Collect(unversioned.Rest());
  ASSERT_TRUE(refused.closed);
  EXPECT_EQ(refused.closed->error, "unsupported simulation capability");
}

TEST(WorkerSession, TransportChecks) {
  engineipc::Request big = SessionRequest({}, "tls");
  big.session->certificate = sdk::Bytes(std::string(16385, 'c'));
  engineipc::Request bad_identity = SessionRequest({}, "tls");
  bad_identity.session->certificate = sdk::Bytes("not a certificate");
  bad_identity.session->certificateKey = sdk::Bytes("not a key");
  engineipc::Request bad_ssh_key = SessionRequest({}, "ssh");
  bad_ssh_key.session->sshKey = sdk::Bytes("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  const struct {
    engineipc::Request request;
    const char* error;
  } rows[] = {
      {big, "transport identity exceeds limit"},
      {SessionRequest({}, "udp"), "unsupported transport"},
      {bad_ssh_key, "invalid decoy SSH identity"},
      {bad_identity, "invalid decoy TLS identity"},
  };
  for (const auto& r : rows) {
    Worker w;
    w.Boot();
    w.ExpectReady();
    w.Send(r.request);
    Transcript t = Collect(w.Rest());
    ASSERT_TRUE(t.closed) << r.error;
    EXPECT_EQ(t.closed->error, r.error);
  }
}

engineipc::Request SharedSession() {
  engineipc::Request r = SessionRequest({});
  for (const auto& [id, hex, banner] : {std::tuple{"first", "50", "A:"}, std::tuple{"second", "51", "B:"}}) {
    engineipc::Route route;
    route.id = id;
    route.match = {1, "shared", "prefix", {}, {hex}, false};
    route.profile.persona = {{"banner", banner}};
    r.session->routes.push_back(route);
  }
  return r;
}

engineipc::Request Admit(int64_t route) {
  engineipc::Request r = Kind("admit");
  r.route = route;
  return r;
}

TEST(WorkerShared, TheChosenRouteSeesTheReplayedBytesAfterItsAdmit) {
  Worker w;
  w.Boot({}, {TestEngine(), TestEngine()}, true);
  w.ExpectReady();
  w.Send(SharedSession());
  // The client is gone before the service grants the route.
  w.Send(Data("Qhello"));
  w.Send(Kind("eof"));
  auto selected = w.Next();
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->kind, "selected");
  EXPECT_EQ(selected->route, 1);
  w.Send(Admit(1));
  Transcript t = Collect(w.Rest());
  EXPECT_EQ(t.data, "B:Qhello");
  ASSERT_TRUE(t.closed);
  EXPECT_EQ(t.closed->error, "");
  EXPECT_EQ(w.Result(), "end of input");
}

TEST(WorkerShared, RoutingOutcomes) {
  {
    Worker w;
    w.Boot({}, {TestEngine(), TestEngine()}, true);
    w.ExpectReady();
    w.Send(SharedSession());
    w.Send(Data("P"));
    auto selected = w.Next();
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->route, 0);
    w.Send(Admit(1));
    Transcript t = Collect(w.Rest());
    ASSERT_TRUE(t.closed);
    EXPECT_EQ(t.closed->error, "shared decoy admission mismatch");
  }
  Worker w;
  w.Boot({}, {TestEngine(), TestEngine()}, true);
  w.ExpectReady();
  w.Send(SharedSession());
  w.Send(Data("xyz"));
  Transcript t = Collect(w.Rest());
  ASSERT_TRUE(t.closed);
  EXPECT_EQ(t.closed->end, (engineipc::SessionEnd{"unmatched", 3}));
  EXPECT_EQ(t.closed->error, "");
  EXPECT_EQ(w.Result(), "shared-port input: unmatched");
}

}  // namespace
}  // namespace moduleworker
