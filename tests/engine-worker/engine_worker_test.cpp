// The real worker program under its sandbox: the probe, malformed frames from the service, and
// whole sessions through vs-engine-harness with real protocol clients.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "engineipc/codec.h"
#include "engineipc/frame.h"
#include "engineipc/messages.h"
#include "harness/client.h"

namespace {

using base::json::Value;
using std::chrono::seconds;

using harness::Bin;
std::string Engine(const std::string& name) { return std::string(VS_ENGINE_DIR) + "/" + name; }

using harness::TempDir;

// The worker started the way the service starts it, with pipes for the test to speak on.
struct WorkerProcess {
  base::Child child;
  TempDir dir;
  explicit WorkerProcess(std::vector<std::string> args = {}) {
    base::SpawnOptions o;
    o.path = Bin("vellastone-engine-worker");
    o.args = {o.path};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = std::vector<std::string>{};
    o.dir = dir.path;
    o.in.mode = o.out.mode = o.err.mode = base::SpawnOptions::Stdio::kPipe;
    auto c = base::Spawn(o);
    EXPECT_TRUE(c) << c.error().Message();
    if (c) child = std::move(*c);
  }
  void Put(std::string_view bytes) { (void)base::WriteAll(child.StdinPipe().get(), bytes); }
  // Closes the worker's input (unless keep_input) and waits at most `limit` for its end.
  struct End {
    std::optional<base::ExitStatus> status;
    std::string out, err;
  };
  End Finish(seconds limit, bool keep_input = false) {
    if (!keep_input) child.StdinPipe().reset();
    End e;
    auto s = child.WaitFor(limit);
    if (s && *s) e.status = **s;
    if (!e.status) child.Kill(SIGKILL);
    e.out = base::ReadAllLimited(child.StdoutPipe().get(), 1 << 20, "too much").value_or("?");
    e.err = base::ReadAllLimited(child.StderrPipe().get(), 1 << 20, "too much").value_or("?");
    return e;
  }
};

std::string Header(uint32_t n);
std::string Frame(std::string_view payload) { return Header(static_cast<uint32_t>(payload.size())) + std::string(payload); }

// A frame's length alone.
std::string Header(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

base::Fd ListeningSocket(std::string& address) {
  base::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(listen(fd.get(), 4), 0);
  socklen_t len = sizeof sa;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  return fd;
}

TEST(SandboxProbe, FilesSocketsAndProgramsAreOutOfReach) {
  TempDir dir;
  const std::string file = dir.path + "/readable";
  ASSERT_TRUE(base::WriteFileAtomic(file, "secret"));
  std::string address;
  base::Fd listener = ListeningSocket(address);
  WorkerProcess w({"--sandbox-probe"});
  w.Put(R"({"path":")" + file + R"(","ADDRESS":")" + address + R"("})");
  auto end = w.Finish(seconds(10));
  ASSERT_TRUE(end.status);
  EXPECT_TRUE(end.status->Success()) << end.status->Describe() << " " << end.err;
  EXPECT_EQ(end.out, R"({"fileDenied":true,"networkDenied":true,"spawnDenied":true,"writeDenied":true})"
                     "\n");
  EXPECT_FALSE(base::Exists(file + ".worker-write"));

  WorkerProcess bad({"--sandbox-probe"});
  bad.Put("[1]");
  auto refused = bad.Finish(seconds(10));
  ASSERT_TRUE(refused.status);
  EXPECT_EQ(refused.status->code, 1);
  EXPECT_EQ(refused.out, "");
}

TEST(MalformedFrames, EndTheWorkerWithStatusOneAndNoReply) {
  const std::string boot = Frame(R"({"version":5,"limits":{"sessionSeconds":5}})");
  const struct {
    const char* name;
    std::string bytes;
    bool keep_input;  // the service keeps its end open and says nothing more
  } rows[] = {
      {"nothing", "", false},
      {"zero-length boot", Header(0), false},
      {"boot beyond 4096 bytes", Header(4097) + std::string(4097, ' '), false},
      {"huge length", Header(0xFFFFFFFF), true},
      {"boot that is not JSON", Frame("{\"version\":"), false},
      {"boot cut short", Header(100) + "{\"version\":5", false},
      {"boot cut short, service silent", Header(100) + "{\"version\":5", true},
      {"engine longer than 16 MiB", boot + Header((16 << 20) + 1), true},
      {"zero-length engine", boot + Header(0), true},
      {"engine cut short, service silent", boot + Header(1000) + "\0asm", true},
  };
  for (const auto& r : rows) {
    WorkerProcess w;
    w.Put(r.bytes);
    auto end = w.Finish(seconds(20), r.keep_input);
    ASSERT_TRUE(end.status) << r.name << ": the worker hung";
    EXPECT_EQ(end.status->Describe(), "exit status 1") << r.name;
    EXPECT_EQ(end.out, "") << r.name;
    EXPECT_EQ(end.err, "") << r.name;
  }
}

TEST(MalformedFrames, InASessionEndItWithTheClosedReply) {
  auto engine = base::ReadFileLimited(Engine("testing/testengine.wasm"), 16 << 20, "too large");
  ASSERT_TRUE(engine);
  engineipc::Request session;
  session.kind = "session";
  session.session.emplace().transport = "tcp";
  for (const std::string& bad : {Header(32769) + std::string(32769, ' '), Frame("not json")}) {
    WorkerProcess w;
    w.Put(Frame(R"({"version":5,"limits":{}})") + Frame(*engine) + Frame(base::json::Encode(session)) + bad);
    auto end = w.Finish(seconds(20), true);
    ASSERT_TRUE(end.status) << "the worker hung";
    EXPECT_EQ(end.status->Describe(), "exit status 1");
    // The ready reply, then "closed" with the frame's error.
    std::vector<engineipc::Reply> replies;
    for (std::string_view rest = end.out; rest.size() >= 4;) {
      const auto* h = reinterpret_cast<const unsigned char*>(rest.data());
      const size_t n = size_t(h[0]) << 24 | size_t(h[1]) << 16 | size_t(h[2]) << 8 | h[3];
      engineipc::Reply r;
      EXPECT_TRUE(base::json::Decode(rest.substr(4, n), r, false));
      replies.push_back(r);
      rest.remove_prefix(4 + n);
    }
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].kind, "closed");
    EXPECT_FALSE(replies[1].error.empty());
  }
}

using harness::Command;
using harness::Exchange;
using harness::Harness;

std::string EventText(const Value& e) {
  return e.value("detection", "") + " " + e.value("kind", "") + " " + e.value("summary", "");
}

TEST(RedisDecoy, AnswersRealClientsAndReportsThem) {
  Harness h({"-engine", Engine("redis.wasm"), "-persona", R"({"hostname":"redis"})"});
  const struct {
    std::vector<std::string> command;
    std::string answer;  // redis-cli's output
    std::string event;
    std::string evidence;
  } rows[] = {
      {{"PING"}, "PONG\n", "service.probe probe Requested Redis service information", R"("PING")"},
      {{"INFO"}, "", "service.probe probe Requested Redis service information", R"("INFO")"},
      {{"CONFIG", "GET", "*"}, "ERR operation unavailable\n\n",
       "access.interaction administration Sent a command to the simulated Redis service", R"("CONFIG" "GET" "*")"},
      {{"AUTH", "hunter2"}, "OK\n", "access.authentication authentication Attempted to sign in to Redis",
       R"(AUTH username="default" password="hunter2")"},
      {{"KEYS", "*"}, "\n", "access.interaction administration Sent a command to the simulated Redis service",
       R"("KEYS" "*")"},
  };
  for (const auto& r : rows) {
    std::vector<std::string> args = {"redis-cli", "-h", "127.0.0.1", "-p", h.Port()};
    args.insert(args.end(), r.command.begin(), r.command.end());
    const std::string out = Command(args);
    if (r.command[0] == "INFO") {
      EXPECT_NE(out.find("# Server\r\nredis_version:6.2.14\r\nredis_mode:standalone\r\n"), std::string::npos) << out;
      EXPECT_NE(out.find("# Replication\r\nrole:master\r\n"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, r.answer) << r.command[0];
    }
    auto log = h.Session();
    ASSERT_EQ(log.events.size(), 1u) << r.command[0];
    EXPECT_EQ(EventText(log.events[0]), r.event);
    EXPECT_EQ(log.events[0]["evidence"], r.evidence);
    // redis-cli leaves after its answer: the end of the client's input ends the session.
    EXPECT_TRUE(log.closed.empty()) << log.closed.dump();
    EXPECT_EQ(log.exit, "exit status 1");
  }
}

// The connection's number grows with the decoy's uptime, at least one a second: HELLO and CLIENT
// ID of one session agree, and a session a second later is given a higher number.
TEST(RedisDecoy, ConnectionNumbersGrowBetweenSessions) {
  Harness h({"-engine", Engine("redis.wasm"), "-persona", R"({"hostname":"redis"})"});
  const std::string session =
      Command({"sh", "-c", "printf 'HELLO 2\\nCLIENT ID\\n' | redis-cli -h 127.0.0.1 -p " + h.Port()});
  const std::vector<std::string> lines = base::Split(session, '\n');
  ASSERT_GE(lines.size(), 15u) << session;
  EXPECT_EQ(lines[6], "id");
  EXPECT_EQ(lines[14], lines[7]) << session;
  const long long first = std::stoll(lines[7]);
  EXPECT_GT(first, 1);
  h.Session();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_GT(std::stoll(Command({"redis-cli", "-h", "127.0.0.1", "-p", h.Port(), "CLIENT", "ID"})), first);
  h.Session();
}

TEST(RedisDecoy, NmapNamesTheService) {
  Harness h({"-engine", Engine("redis.wasm"), "-listen", "127.0.0.1:6379"});
  const std::string out = Command({"nmap", "-sV", "-p", "6379", "127.0.0.1"}, 180);
  EXPECT_NE(out.find("6379/tcp open  redis"), std::string::npos) << out;
}

TEST(RedisDecoy, TLSFrontShowsTheDecoysCertificate) {
  TempDir dir;
  const std::string cert = dir.path + "/cert.pem", key = dir.path + "/key.pem";
  Command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
       "/CN=cache-decoy.test", "-days", "1", "-keyout", key, "-out", cert});
  Harness h({"-engine", Engine("redis.wasm"), "-transport", "tls", "-cert", cert, "-key", key});
  const std::string out = Command({"sh", "-c",
                               "printf 'PING\\r\\nQUIT\\r\\n' | openssl s_client -connect " + h.Address() +
                                   " -ign_eof -min_protocol TLSv1.2 2>/dev/null"});
  EXPECT_NE(out.find("subject=CN = cache-decoy.test"), std::string::npos) << out;
  EXPECT_NE(out.find("+PONG\r\n+OK\r\n"), std::string::npos) << out;
  auto log = h.Session();
  ASSERT_EQ(log.events.size(), 2u);
  EXPECT_TRUE(log.closed.empty()) << log.closed.dump();
  EXPECT_EQ(log.exit, "exit status 0");

  // A client that leaves before the handshake is the routing end "tls-handshake".
  Command({"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + h.Port() + "; exec 3>&-"});
  auto gone = h.Session();
  EXPECT_EQ(gone.closed.dump(), R"({"end":{"reason":"tls-handshake","received":0}})");
}

TEST(WorkerLimits, ALoopingEngineStopsAtTheCallTimeout) {
  Harness h({"-engine", Engine("testing/testengine.wasm"), "-persona", R"({"test":"loop"})", "-limits",
             R"({"callTimeoutMs":200})"});
  Exchange(h.Port(), "x");
  auto log = h.Session();
  EXPECT_EQ(log.closed.value("error", ""), "engine execution failed: instance closed: call deadline exceeded");
  EXPECT_EQ(log.exit, "exit status 1");
}

TEST(WorkerLimits, MemoryGrowthPastTheLimitFailsCleanly) {
  Harness h({"-engine", Engine("testing/testengine.wasm"), "-persona", R"({"test":"grow","mib":"20"})", "-limits",
             R"({"memoryMiB":32})"});
  // 20 MiB fit on connect; 20 more do not.
  EXPECT_EQ(Exchange(h.Port(), "x"), "grew 20 MiBout of memory");
  auto log = h.Session();
  EXPECT_TRUE(log.closed.empty()) << log.closed.dump();
}

TEST(Harness, RelaysDatagramsAndOpensDataConnections) {
  {
    Harness h({"-engine", Engine("testing/testengine.wasm"), "-udp"});
    base::Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(h.Port())));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(fd.get(), "ping?", 5, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 5);
    struct pollfd p = {fd.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    char buf[64];
    EXPECT_EQ(std::string(buf, static_cast<size_t>(recv(fd.get(), buf, sizeof buf, 0))), "ping?");
  }
  TempDir dir;
  const std::string profile = dir.path + "/profile.json";
  ASSERT_TRUE(base::WriteFileAtomic(profile, R"({"passiveData":true,"persona":{"test":"passive"}})"));
  Harness h({"-engine", Engine("testing/testengine.wasm"), "-profile", profile});
  // The engine asks for a listener and answers with the result the harness gave it. A client
  // that stops sending ends a session with data connections at once, so it stays.
  const std::string answer = Exchange(h.Port(), "PASV", true);
  auto result = base::json::Parse(answer);
  ASSERT_TRUE(result) << answer;
  EXPECT_TRUE((*result)["address"].get<std::string>().starts_with("127.0.0.1:")) << answer;
}

}  // namespace
