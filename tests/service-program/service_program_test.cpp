// vellastone-pot as a program: start gates, the instance lock, the private API socket, the status
// reply, the event stream, bad requests, the update probe and shut-down, driven with curl.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <crypt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/store/store.h"
#include "support/decoy_fixture.h"
#include "testlan/testlan.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// About the room that the 4,096 held sample events take in the database (some 4.1 MB), with a
// mebibyte to spare.
constexpr off_t kHeldRoom = 6'000'000;

std::string Pot() { return testsupport::PotTest::Bin("vellastone-pot"); }

class ServiceProgram : public testsupport::DecoyTest {
 protected:
  base::Result<base::CommandOutput> RunPot(std::vector<std::string> args) {
    args.insert(args.begin(), Pot());
    return base::RunCommand(args, 20s, 1 << 20);
  }

  base::json::Value Storage() { return Curl("GET", "/api/v1/status").Json()["eventStorage"]; }
  // The status reply, which must count each event that the queue took once: stored, held or
  // lost. Every test here starts on an empty database, so that the stored ones are its events.
  // A reply that counts otherwise sets miscounted_, which ends the polls.
  base::json::Value Counted(int64_t accepted) {
    const base::json::Value st = Curl("GET", "/api/v1/status").Json();
    const int64_t stored = st["stats"]["events"], held = st["eventStorage"]["held"], lost = st["eventStorage"]["lost"];
    if (stored + held + lost != accepted) {
      miscounted_ = true;
      ADD_FAILURE() << stored << " stored, " << held << " held and " << lost << " lost of " << accepted << " taken";
    }
    return st;
  }
  bool miscounted_ = false;
  // Starts the service again, telling what it printed when it does not start.
  void Restart() {
    const std::string err = root_ + "/stderr";
    const size_t before = base::ReadFileLimited(err, 1 << 20, "x").value_or("").size();
    Start();
    if (HasFatalFailure()) {
      auto st = child_->WaitFor(5s);
      ADD_FAILURE() << "the start ended with " << (st && *st ? (*st)->Describe() : "no exit") << " and said: "
                    << base::ReadFileLimited(err, 1 << 20, "x").value_or("").substr(before);
    }
  }

  // Sample events until the store refuses them and holds them in memory; the number of posts.
  int64_t PostUntilHeld() {
    int64_t posts = 0;
    while (Counted(2 * posts)["eventStorage"]["error"] == "" && !miscounted_ && posts < 2000) {
      EXPECT_EQ(Curl("POST", "/api/v1/test-incident").status, 202);
      ++posts;
    }
    return posts;
  }
  // Fills the disk and sends sample events until the store refuses them, then 4,200 more in one
  // go, more than the room to hold them: 4,096 held, the rest lost. The number of posts.
  int64_t HoldBeyondRoom() {
    FillDisk();
    int64_t posts = PostUntilHeld();
    base::json::Value st = Storage();
    EXPECT_TRUE(st["error"].get<std::string>().ends_with("database or disk is full")) << st;
    EXPECT_GT(st["held"].get<int64_t>(), 0);
    EXPECT_EQ(st["lost"], 0);
    auto burst = base::RunCommand({"curl", "-sS", "-o", "/dev/null", "-X", "POST", "--unix-socket",
                                   data_ + "/service.sock", "http://service/api/v1/test-incident?n=[1-2100]"},
                                  60s, 1 << 16);
    EXPECT_TRUE(burst && burst->status.Success());
    posts += 2100;
    // The burst may fill the room exactly in one round and lose its rest in the next; the events
    // still queued count as held meanwhile.
    for (int i = 0; i < 100; ++i) {
      st = Counted(2 * posts)["eventStorage"];
      if (miscounted_ || (st["held"] == 4096 && st["lost"].get<int64_t>() > 0)) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(st["held"], 4096);
    EXPECT_GT(st["lost"].get<int64_t>(), 0);
    return posts;
  }

  // A sqlite3 process in the middle of a transaction of the database, as long as its input stays
  // open: a read, as a backup's, holds the write-ahead log; a write (BEGIN IMMEDIATE), as a
  // database browser's that edits a row, holds the database's write lock.
  void OpenTransaction(base::Child& holder, bool write = false) {
    base::SpawnOptions o;
    o.path = "/usr/bin/sqlite3";
    o.args = {"sqlite3", data_ + "/brellow.db"};
    o.in.mode = base::SpawnOptions::Stdio::kPipe;
    o.out.mode = base::SpawnOptions::Stdio::kPipe;
    auto spawned = base::Spawn(o);
    ASSERT_TRUE(spawned) << spawned.error().Message();
    holder = std::move(*spawned);
    const std::string begin = write ? "BEGIN IMMEDIATE;\n" : "BEGIN;\n";
    ASSERT_TRUE(base::WriteAll(holder.StdinPipe().get(), ".timeout 5000\n" + begin + "SELECT 'holding', count(*) FROM events;\n"));
    std::string line;
    char ch;
    while (line.find('\n') == std::string::npos && ::read(holder.StdoutPipe().get(), &ch, 1) == 1) line += ch;
    ASSERT_TRUE(line.starts_with("holding|")) << line;
  }

  static constexpr int kRedisPort = 16379;
  // The service in a network of its own, its data directory on a small disk of that size when
  // given, with the Redis decoy alone enabled, on kRedisPort.
  void StartWithRedis(const std::string& disk = "") {
    auto isolated = testlan::IsolateNetwork();
    ASSERT_TRUE(isolated) << isolated.error().Message();
    if (!disk.empty()) SmallDataDisk(disk);
    if (HasFatalFailure()) return;
    Start();
    if (HasFatalFailure()) return;
    const Reply applied = Enable({{"redis", {{"tcp", kRedisPort}}}});
    ASSERT_EQ(applied.status, 200) << applied.body;
  }

  // Ends the holder's transaction; the status reply once nothing is held and no fault is named,
  // or after 15 s.
  base::json::Value LetGo(base::Child& holder) {
    holder.StdinPipe().reset();
    EXPECT_TRUE(holder.Wait());
    base::json::Value st;
    for (int i = 0; i < 150; ++i) {
      st = Curl("GET", "/api/v1/status").Json();
      if (st["eventStorage"]["held"] == 0 && st["eventStorage"]["error"] == "") break;
      std::this_thread::sleep_for(100ms);
    }
    return st;
  }

  // Redis sign-ins as name-0, name-1 and on, a connection and an attempt each (two events), at
  // most per_second a second when given; each answer goes to answers, which is sized to the count.
  static std::thread SignIns(int port, const std::string& name, std::vector<std::string>& answers,
                             int per_second = 0) {
    return std::thread([port, name, &answers, per_second] {
      const auto start = std::chrono::steady_clock::now();
      for (size_t i = 0; i < answers.size(); ++i) {
        if (per_second > 0) std::this_thread::sleep_until(start + std::chrono::milliseconds(1000 * i / per_second));
        base::Fd c = testsupport::Connect(port);
        if (c && base::WriteAll(c.get(), "AUTH " + name + "-" + std::to_string(i) + " guess\r\n")) {
          answers[i] = testsupport::ReadFor(c.get(), 3000ms, "\r\n");
        }
      }
    });
  }
  // The sign-ins as name-... that the database holds, each once, read with the service stopped.
  std::string StoredSignIns(const std::string& name) {
    auto stored = base::RunCommand({"sqlite3", data_ + "/brellow.db",
                                    "SELECT count(DISTINCT json_extract(data, '$.evidence')) FROM events "
                                    "WHERE json_extract(data, '$.evidence') LIKE 'AUTH username=\"" + name + "-%'"},
                                   20s, 1 << 16);
    EXPECT_TRUE(stored && stored->status.Success());
    return stored ? stored->out : "";
  }

  // The entries of one code in the diagnostics log.
  std::vector<base::json::Value> Logged(const std::string& code) {
    std::vector<base::json::Value> out;
    std::ifstream f(data_ + "/diagnostics/service.jsonl");
    for (std::string line; std::getline(f, line);) {
      auto entry = base::json::Parse(line);
      if (entry && (*entry)["code"] == code) out.push_back(*entry);
    }
    return out;
  }

};

TEST_F(ServiceProgram, ServesTheStatusReplyWithSecretsMasked) {
  {
    // A stored configuration with a channel secret, written before the service starts.
    auto store = core::OpenStore(data_);
    ASSERT_TRUE(store);
    core::Config cfg = core::DefaultConfig();
    core::Notification mail;
    mail.id = "mail";
    mail.kind = "email";
    mail.name = "Mail";
    mail.host = "smtp.example.invalid";
    mail.port = 587;
    mail.username = "owner";
    mail.password = "hunter2-secret";
    mail.from = "pot@example.invalid";
    mail.to = "owner@example.invalid";
    cfg.notifications.push_back(mail);
    ASSERT_TRUE((*store)->Set("config", cfg));
  }
  Start();
  struct stat st {};
  ASSERT_EQ(stat((data_ + "/service.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const Reply status = Curl("GET", "/api/v1/status");
  ASSERT_EQ(status.status, 200) << status.body;
  auto v = base::json::Parse(status.body);
  ASSERT_TRUE(v) << status.body;
  EXPECT_EQ((*v)["build"], 47);
  EXPECT_EQ((*v)["version"], "0.1.45");
  EXPECT_EQ((*v)["apiVersion"], 1);
  EXPECT_EQ((*v)["profileIdentity"].get<std::string>().size(), 64u);
  EXPECT_EQ((*v)["alertPolicy"]["version"], 1);
  EXPECT_EQ((*v)["alertPolicy"]["rules"].size(), 17u);
  EXPECT_EQ((*v)["alertPolicy"]["rules"][0]["id"], "inventory.port-open");
  bool masked = false;
  for (const auto& n : (*v)["config"]["notifications"]) {
    if (n["id"] == "mail") masked = n["password"] == "********";
  }
  EXPECT_TRUE(masked);
  EXPECT_EQ(status.body.find("hunter2-secret"), std::string::npos);
  EXPECT_EQ(Curl("GET", "/api/v1/config").body.find("hunter2-secret"), std::string::npos);
}

TEST_F(ServiceProgram, StartGatesLockAndShutDown) {
  // The stop marker: exit 0 at once, no lock file, nothing printed.
  ASSERT_TRUE(base::MkdirAll(data_, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(data_ + "/service.disabled", "Stopped by user\n"));
  auto disabled = RunPot({"--data", data_});
  ASSERT_TRUE(disabled);
  EXPECT_TRUE(disabled->status.Success());
  EXPECT_EQ(disabled->out, "");
  EXPECT_FALSE(fs::exists(data_ + "/service-owner.lock"));
  fs::remove(data_ + "/service.disabled");

  Start();
  // A second start for the same data directory fails at the lock and leaves the first alone.
  base::SpawnOptions o;
  o.path = Pot();
  o.args = {"vellastone-pot", "--data", data_};
  o.err.mode = base::SpawnOptions::Stdio::kPipe;
  auto second = base::Spawn(o);
  ASSERT_TRUE(second);
  auto err = base::ReadAllLimited(second->StderrPipe().get(), 4096, "too much");
  auto second_status = second->Wait();
  ASSERT_TRUE(second_status);
  EXPECT_EQ(second_status->code, 1);
  EXPECT_EQ(*err, "another Vellastone instance owns this profile\n");
  EXPECT_NE(LastDiagnostic().find("\"service.startup_failed\""), std::string::npos);
  EXPECT_EQ(Curl("GET", "/api/v1/status").status, 200);

  const base::ExitStatus stopped = Stop(SIGTERM);
  EXPECT_TRUE(stopped.Success()) << stopped.Describe();
  EXPECT_NE(LastDiagnostic().find("\"service.stopped\""), std::string::npos);
  EXPECT_FALSE(fs::exists(data_ + "/service.sock"));
  EXPECT_TRUE(fs::exists(data_ + "/service-ipc.lock"));
  Start();
  EXPECT_EQ(Curl("GET", "/api/v1/status").status, 200);
}

// A start that fails after the service began to build records only its failure.
TEST_F(ServiceProgram, AFailedStartRecordsOnlyItsFailure) {
  ASSERT_TRUE(base::MkdirAll(data_, 0700));
  // The built-in engines cannot be installed where a file holds their folder's name.
  ASSERT_TRUE(base::WriteFileAtomic(data_ + "/bundled", "not a folder\n"));
  auto failed = RunPot({"--data", data_});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status.code, 1);
  const std::string log = base::ReadFileLimited(data_ + "/diagnostics/service.jsonl", 1 << 20, "x").value_or("");
  EXPECT_NE(log.find("\"service.startup_failed\""), std::string::npos) << log;
  EXPECT_EQ(log.find("\"service.stopped\""), std::string::npos) << log;
}

// Signals keep coming while the service shuts down and after it has closed everything: they are
// taken and ignored, and the exit stays clean.
TEST_F(ServiceProgram, SignalsDuringExitAreIgnored) {
  for (int round = 0; round < 5; ++round) {
    Start();
    const int pidfd = child_->Pidfd();
    ASSERT_GE(pidfd, 0);
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    pollfd p{pidfd, POLLIN, 0};
    while (::poll(&p, 1, 0) == 0 && std::chrono::steady_clock::now() < give_up) {
      (void)::syscall(SYS_pidfd_send_signal, pidfd, round % 2 ? SIGINT : SIGTERM, nullptr, 0);
    }
    auto st = child_->WaitFor(5s);
    ASSERT_TRUE(st && *st) << "the service did not stop";
    EXPECT_TRUE((*st)->Success()) << (*st)->Describe();
    EXPECT_NE(LastDiagnostic().find("\"service.stopped\""), std::string::npos);
  }
}

// A request whose body never comes in full is cut like a slow header, and the service answers on.
TEST_F(ServiceProgram, ABodyThatIsNotSentIsCutAtItsDeadline) {
  Start();
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  const std::string path = data_ + "/service.sock";
  ASSERT_LT(path.size(), sizeof at.sun_path);
  std::memcpy(at.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_TRUE(base::WriteAll(fd.get(), "PUT /api/v1/config HTTP/1.1\r\nHost: service\r\n"
                                       "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"revision\":"));
  const auto sent = std::chrono::steady_clock::now();
  pollfd p{fd.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the connection is still held";
  char buf[256];
  EXPECT_EQ(::read(fd.get(), buf, sizeof buf), 0) << "closed without a reply";
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);
  EXPECT_EQ(Curl("GET", "/api/v1/status").status, 200);
}

TEST_F(ServiceProgram, StopRouteWritesTheMarkerAndEnds) {
  Start();
  const Reply stop = Curl("POST", "/api/v1/runtime/stop");
  EXPECT_EQ(stop.status, 202);
  EXPECT_EQ(stop.body, "{\"ok\":true}\n");
  auto st = child_->WaitFor(20s);
  ASSERT_TRUE(st && *st);
  EXPECT_TRUE((*st)->Success());
  EXPECT_EQ(*base::ReadFileLimited(data_ + "/service.disabled", 100, "x"), "Stopped from Vellastone\n");
}

// Stopping needs no room on the disk: on a full one the marker is left empty, which takes none,
// and where not even an empty file can be made the service stops without it and logs so.
TEST_F(ServiceProgram, TheStopRouteEndsTheServiceOnAFullDisk) {
  SmallDataDisk("20m");
  if (HasFatalFailure()) return;
  for (const bool no_file : {false, true}) {
    SCOPED_TRACE(no_file ? "no room for a file" : "a full disk");
    fs::remove(data_ + "/service.disabled");
    fs::remove(data_ + "/filler");
    Start();
    FillDisk();
    if (no_file) FillInodes();
    const Reply stop = Curl("POST", "/api/v1/runtime/stop");
    EXPECT_EQ(stop.status, 202) << stop.body;
    auto st = child_->WaitFor(20s);
    ASSERT_TRUE(st && *st) << "the service did not stop";
    EXPECT_TRUE((*st)->Success());
    if (no_file) {
      EXPECT_FALSE(fs::exists(data_ + "/service.disabled"));
      EXPECT_EQ(Logged("service.stop_unmarked").size(), 1u);
    } else {
      EXPECT_EQ(base::ReadFileLimited(data_ + "/service.disabled", 100, "x").value_or("(none)"), "");
      EXPECT_TRUE(Logged("service.stop_unmarked").empty());
    }
  }
}

TEST_F(ServiceProgram, SSHKeyIsMadeOnceAndPrivate) {
  Start();
  Stop();
  struct stat st {};
  ASSERT_EQ(stat((data_ + "/ssh-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string first = *base::ReadFileLimited(data_ + "/ssh-key", 1 << 16, "x");
  auto key = base::RunCommand({"openssl", "pkey", "-in", data_ + "/ssh-key", "-noout", "-text"}, 10s, 1 << 16);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->status.Success());
  EXPECT_TRUE(key->out.starts_with("ED25519 Private-Key:")) << key->out;
  EXPECT_TRUE(first.starts_with("-----BEGIN PRIVATE KEY-----"));
  Start();
  Stop();
  EXPECT_EQ(*base::ReadFileLimited(data_ + "/ssh-key", 1 << 16, "x"), first);
}

TEST_F(ServiceProgram, UpdateProbe) {
  auto ok = RunPot({"--update-check", "--data", data_});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->status.Success());
  EXPECT_EQ(ok->out, "{\"build\":47,\"version\":\"0.1.45\"}\n");

  // A damaged database fails the probe.
  {
    std::fstream f(data_ + "/brellow.db", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096 + 100);
    const std::string junk(3000, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto damaged = RunPot({"--update-check", "--data", data_});
  ASSERT_TRUE(damaged);
  EXPECT_EQ(damaged->status.code, 1);
  EXPECT_EQ(damaged->out, "");
}

TEST_F(ServiceProgram, BadRequestsGetTheirStatusAndTheServiceStays) {
  Start();
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"PATCH", "/api/v1/incidents/abc", R"({"status":"new","foo":1})", 400, R"(invalid request: json: unknown field \"foo\")"},
      {"PATCH", "/api/v1/incidents/abc", "{not json", 400, "invalid request: json: "},
      {"PATCH", "/api/v1/devices/abc", R"({"label":5})", 400,
       R"(invalid request: json: cannot decode number 5 into \"label\" of type string)"},
      {"POST", "/api/v1/account/setup", std::string(1048577, ' '), 400,
       "invalid request: http: request body too large"},
      {"POST", "/api/v1/account/setup", R"({"username":"x","password":"short"})", 400,
       "use a name and a password of 12–72 characters"},
      {"DELETE", "/api/v1/status", "", 405, ""},
      {"GET", "/api/v1/incidents/nope", "", 404, "incident not found"},
      {"GET", "/api/v1/nowhere", "", 404, ""},
      {"POST", "/api/v1/notifications/test/none", "", 404, "channel not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 60));
    const Reply r = Curl(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_NE(r.body.find("{\"error\":\"" + c.error), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(Curl("GET", "/api/v1/status").status, 200);
}

// A record that does not exist answers 404 with the route's text, whatever the request would have
// done to it; values a route cannot take answer 400, and a refused label leaves the stored one.
TEST_F(ServiceProgram, MissingRecordsAnswer404AndUnusableValues400) {
  {
    auto store = core::OpenStore(data_);
    ASSERT_TRUE(store);
    (*store)->ObserveDevice("192.0.2.7", "", "", "");
    ASSERT_TRUE((*store)->LabelDevice("192.0.2.7", "Hall printer"));
  }
  Start();
  const std::string controls = R"({"error":"use a label without control characters"})" "\n";
  const std::string incident_gone = R"({"error":"incident not found"})" "\n";
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  } cases[] = {
      {"DELETE", "/api/v1/explore/jobs/0123456789abcdef01234567", "", 404, R"({"error":"scan not found"})" "\n"},
      {"POST", "/api/v1/explore/jobs/0123456789abcdef01234567/cancel", "{}", 404, R"({"error":"scan not found"})" "\n"},
      {"PATCH", "/api/v1/incidents/nope", R"({"status":"acknowledged"})", 404, incident_gone},
      {"PATCH", "/api/v1/incidents/nope", R"({"status":"closed"})", 404, incident_gone},
      {"PATCH", "/api/v1/incidents/nope", R"({"notes":")" + std::string(8193, 'n') + R"("})", 400,
       R"({"error":"notes are too long"})" "\n"},
      {"PATCH", "/api/v1/devices/192.0.2.8", R"({"label":"Den"})", 404, R"({"error":"device not found"})" "\n"},
      {"PATCH", "/api/v1/explore/inventory/nope", R"({"label":"Den"})", 404,
       R"({"error":"device knowledge is no longer available"})" "\n"},
      {"PATCH", "/api/v1/devices/192.0.2.7", R"({"label":"Hall\u0000printer"})", 400, controls},
      {"PATCH", "/api/v1/devices/192.0.2.7", R"({"label":"\u001b[2J\u001b]0;owned\u0007"})", 400, controls},
      {"PATCH", "/api/v1/devices/192.0.2.7", R"({"label":"Hall\tprinter"})", 400, controls},
      {"PATCH", "/api/v1/devices/192.0.2.8", R"({"label":"\u007f"})", 400, controls},
      {"PATCH", "/api/v1/devices/192.0.2.7", R"({"label":"Hall\u009b2Jprinter"})", 400, controls},
      {"PATCH", "/api/v1/devices/192.0.2.7", R"({"label":"Hall\u0085printer"})", 400, controls},
      {"PATCH", "/api/v1/devices/192.0.2.7", R"({"label":")" + std::string(101, 'x') + R"("})", 400,
       R"({"error":"label too long"})" "\n"},
      {"GET", "/api/v1/incidents?threshold=junk", "", 400, R"({"error":"invalid alert threshold"})" "\n"},
      {"GET", "/api/v1/incidents?threshold=HIGH", "", 400, R"({"error":"invalid alert threshold"})" "\n"},
      {"GET", "/api/v1/incidents?threshold=current&threshold=junk", "", 200, "[]\n"},
      {"GET", "/api/v1/incidents?threshold=", "", 200, "[]\n"},
      {"GET", "/api/v1/incidents?threshold=info", "", 200, "[]\n"},
      {"GET", "/api/v1/incidents?threshold=current", "", 200, "[]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 60));
    const Reply r = Curl(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  const base::json::Value devices = Curl("GET", "/api/v1/devices").Json();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["label"], "Hall printer");
  EXPECT_EQ(Curl("PATCH", "/api/v1/devices/192.0.2.7", R"({"label":"Hall printer, upstairs"})").status, 200);
  EXPECT_EQ(Curl("GET", "/api/v1/devices").Json()[0]["label"], "Hall printer, upstairs");
}

// A configuration sent without its decoys is refused by every route that applies one, and the
// stored decoys stay as they were, also over a restart.
TEST_F(ServiceProgram, AConfigurationWithoutItsDecoysIsRefused) {
  Start();
  const std::string refusal = R"({"error":"the configuration lists no decoys; send it with its modules"})" "\n";
  base::json::Value cfg = Curl("GET", "/api/v1/config").Json();
  const size_t decoys = cfg["modules"].size();
  ASSERT_GT(decoys, 0u);
  for (const base::json::Value& none : {base::json::Value(nullptr), base::json::Value::array()}) {
    base::json::Value sent = cfg;
    sent["modules"] = none;
    sent["onboarded"] = true;
    const Reply put = Curl("PUT", "/api/v1/config", base::json::Write(sent));
    EXPECT_EQ(put.status, 409);
    EXPECT_EQ(put.body, refusal);
    EXPECT_EQ(Curl("POST", "/api/v1/onboarding/complete", base::json::Write(sent)).body, refusal);
  }
  // The YAML form without its modules section.
  const std::string yaml = Curl("GET", "/api/v1/config/yaml").Json()["yaml"];
  std::string cut;
  bool in_modules = false;
  for (const std::string& line : base::Split(yaml, '\n')) {
    if (!line.empty() && line[0] != ' ' && line[0] != '-') in_modules = line.starts_with("modules:");
    if (!in_modules) cut += line + "\n";
  }
  ASSERT_EQ(cut.find("modules:"), std::string::npos);
  base::json::Value body = base::json::Value::object();
  body["yaml"] = cut;
  EXPECT_EQ(Curl("PUT", "/api/v1/config/yaml", base::json::Write(body)).body, refusal);

  Stop();
  Start();
  const base::json::Value after = Curl("GET", "/api/v1/config").Json();
  EXPECT_EQ(after["revision"], cfg["revision"]);
  EXPECT_EQ(after["modules"].size(), decoys);
  EXPECT_EQ(after["onboarded"], false);
}

// The data directory on a small file system that fills up: events are held in memory, the
// status reply and the diagnostics log tell of the fault, events beyond the room to hold them are
// counted as lost (not as dropped) and logged once the fault ends, and once about as much space
// returns as the held events take, every held event is stored in batches that each give back
// the log's room, leaving room to spare, and the service starts again.
TEST_F(ServiceProgram, AFullDiskHoldsEventsUntilSpaceReturns) {
  SmallDataDisk("20m");
  if (HasFatalFailure()) return;
  Start();
  int64_t posts = HoldBeyondRoom();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(Logged("store.events_lost").empty()) << "logged before the fault ended";

  // Room for a part of what is held: the write-back, which a fresh event starts at once, stores
  // what fits, the fault stays in sight while the disk is short of room, and every event is
  // stored, held or counted as lost, none twice.
  constexpr off_t kTooLittle = 400'000;
  FreeSpace(kTooLittle);
  const base::json::Value before = Storage();
  EXPECT_EQ(Curl("POST", "/api/v1/test-incident").status, 202);
  ++posts;
  base::json::Value part;
  for (int i = 0; i < 100; ++i) {
    part = Counted(2 * posts);
    if (miscounted_ || part["eventStorage"]["held"].get<int64_t>() < before["held"].get<int64_t>()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(part["eventStorage"]["error"], "") << part["eventStorage"];
  EXPECT_GT(part["eventStorage"]["held"].get<int64_t>(), 0);
  const int64_t lost = part["eventStorage"]["lost"];
  EXPECT_EQ(lost, before["lost"]) << "events were lost while there was room to hold them";

  // While the rest goes back, batch by batch, every status reply counts each event once.
  FreeSpace(kHeldRoom - kTooLittle);
  for (int i = 0; i < 1500; ++i) {
    const base::json::Value st = Counted(2 * posts);
    if (miscounted_ || st["eventStorage"]["held"] == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  const base::json::Value status = Curl("GET", "/api/v1/status").Json();
  EXPECT_EQ(status["eventStorage"]["error"], "");
  EXPECT_EQ(status["eventStorage"]["held"], 0);
  EXPECT_EQ(status["eventStorage"]["lost"], lost);
  EXPECT_EQ(status["dropped"], 0);
  const base::json::Value incidents = Curl("GET", "/api/v1/incidents").Json();
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0]["count"], 2 * posts - lost) << "every event is stored or counted as lost";
  std::error_code ec;
  const uintmax_t wal = fs::file_size(data_ + "/brellow.db-wal", ec);
  EXPECT_LT(wal, uintmax_t{1} << 20) << "write-ahead log of " << wal << " bytes";
  EXPECT_GE(FreeBytes(), int64_t{1} << 20) << "database of " << fs::file_size(data_ + "/brellow.db", ec) << " bytes";

  EXPECT_EQ(Logged("store.write_failed").size(), 1u);
  const auto unheld = Logged("store.events_lost");
  ASSERT_EQ(unheld.size(), 1u);
  EXPECT_EQ(unheld[0]["values"]["count"], lost);

  // The stop holds nothing, but the terminal still learns what the run could not save.
  EXPECT_TRUE(Stop(SIGTERM).Success());
  const std::string err = base::ReadFileLimited(root_ + "/stderr", 1 << 20, "x").value_or("");
  EXPECT_NE(err.find(std::to_string(lost) + " events could not be saved in all since the service started\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("held in memory"), std::string::npos) << err;
  Restart();
  if (HasFatalFailure()) return;
  EXPECT_EQ(Curl("GET", "/api/v1/incidents").Json()[0]["count"], 2 * posts - lost);
}

// A kill while held events go back loses none that were written and writes none twice: what
// was stored before the kill is there after it, each event once, every incident counting
// exactly its rows. Events still held in memory go with the process.
TEST_F(ServiceProgram, AKillDuringTheWriteBackKeepsWhatWasWritten) {
  SmallDataDisk("20m");
  if (HasFatalFailure()) return;
  Start();
  const int64_t posts = HoldBeyondRoom();
  if (HasFatalFailure()) return;
  const int64_t lost = Storage()["lost"];

  FreeSpace(kHeldRoom);
  int64_t written = -1;
  for (int i = 0; i < 2000 && written < 0; ++i) {
    const base::json::Value st = Curl("GET", "/api/v1/status").Json();
    const int64_t held = st["eventStorage"]["held"];
    if (held > 0 && held < 4096) written = st["stats"]["events"];
  }
  ASSERT_GE(written, 0) << "the write-back was not seen under way";
  child_->Kill(SIGKILL);
  ASSERT_TRUE(child_->Wait());

  Restart();
  if (HasFatalFailure()) return;
  const base::json::Value st = Curl("GET", "/api/v1/status").Json();
  EXPECT_EQ(st["eventStorage"]["error"], "");
  EXPECT_EQ(st["eventStorage"]["held"], 0);
  const int64_t stored = st["stats"]["events"];
  EXPECT_GE(stored, written) << "events written before the kill are gone";
  EXPECT_LT(stored, 2 * posts - lost) << "the held events that were not written yet went with the process";
  const base::json::Value incidents = Curl("GET", "/api/v1/incidents").Json();
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0]["count"], stored);
  EXPECT_TRUE(Stop(SIGTERM).Success());
  // Each sample event was made at its own moment: a second row of one moment is one event twice.
  auto rows = base::RunCommand({"sqlite3", data_ + "/brellow.db",
                                "SELECT count(*) || ' ' || count(DISTINCT json_extract(data, '$.at')) FROM events"},
                               20s, 1 << 16);
  ASSERT_TRUE(rows && rows->status.Success());
  EXPECT_EQ(rows->out, std::to_string(stored) + " " + std::to_string(stored) + "\n");
}

// A reader that holds the write-ahead log keeps its checkpoint from finishing. While it stays,
// what was held and what comes goes in at most once a second, so that the log grows no more than
// it must, and the status names the reader; a reader that stays on has every event stored all
// the same, the log growing, none lost while the disk has room. Once the reader has gone, the
// log is cut back.
TEST_F(ServiceProgram, AReaderHoldingTheLogKeepsEventsHeldButLosesNone) {
  // Beside the bundled decoy engines (some 7 MB), the log that grows while the reader holds it
  // takes some 9 MB, and the database some 4 MB more as the log is copied in once it has gone.
  StartWithRedis("40m");
  if (HasFatalFailure()) return;
  const int64_t posts = HoldBeyondRoom();
  if (HasFatalFailure()) return;
  const int64_t lost = Storage()["lost"];

  base::Child reader;
  OpenTransaction(reader);
  if (HasFatalFailure()) return;
  const auto reading = std::chrono::steady_clock::now();

  // Room returns in full, and 100 sign-ins arrive: a connection and an attempt each.
  ASSERT_TRUE(fs::remove(data_ + "/filler"));
  constexpr int kSignIns = 100;
  std::vector<std::string> answers(kSignIns);
  std::thread signins = SignIns(kRedisPort, "reader", answers);
  const int64_t accepted = 2 * posts + 2 * kSignIns;
  // For 20 s, and on until every event is stored, the reader stays. The sessions' events reach
  // the queue a moment after their answers: the replies count fewer until the last is taken,
  // and all of them from then on.
  bool settled = false;
  std::vector<std::string> miscounts, losses, named;
  base::json::Value st;
  for (;;) {
    st = Curl("GET", "/api/v1/status").Json();
    const base::json::Value& storage = st["eventStorage"];
    const std::string said = st["stats"]["events"].dump() + " stored, " + storage.dump();
    const int64_t counted =
        st["stats"]["events"].get<int64_t>() + storage["held"].get<int64_t>() + storage["lost"].get<int64_t>();
    settled = settled || counted == accepted;
    if (settled ? counted != accepted : counted > accepted) miscounts.push_back(said);
    if (storage["lost"] != lost) losses.push_back(said);
    if (storage.value("logHeld", false)) named.push_back(said);
    const auto now = std::chrono::steady_clock::now();
    if (now - reading > 20s && ((settled && storage["held"] == 0) || now - reading > 60s)) break;
    std::this_thread::sleep_for(100ms);
  }
  signins.join();
  EXPECT_EQ(std::ranges::count(answers, "+OK\r\n"), kSignIns);
  EXPECT_TRUE(settled) << "the sign-ins' events were never all counted";
  EXPECT_TRUE(miscounts.empty()) << miscounts.size() << " replies counted otherwise than " << accepted << ", as "
                                 << miscounts[0];
  EXPECT_TRUE(losses.empty()) << "events were lost while the disk had room: " << losses[0];
  ASSERT_FALSE(named.empty()) << "the status never named the reader";
  for (const std::string& said : named) {
    EXPECT_NE(said.find(R"("error":"cut back the write-ahead log: held by another program")"), std::string::npos)
        << said;
  }
  EXPECT_EQ(st["eventStorage"]["held"], 0) << "with the reader still there";
  EXPECT_TRUE(st["eventStorage"].value("logHeld", false)) << "with the reader still there";
  EXPECT_EQ(st["stats"]["events"], accepted - lost);
  EXPECT_EQ(st["dropped"], 0);

  // Once the reader has gone, the log is cut back when the collector next tries.
  reader.StdinPipe().reset();
  ASSERT_TRUE(reader.Wait());
  std::error_code ec;
  for (int i = 0; i < 100 && fs::file_size(data_ + "/brellow.db-wal", ec) >= uintmax_t{1} << 20; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(fs::file_size(data_ + "/brellow.db-wal", ec), uintmax_t{1} << 20);
  EXPECT_EQ(Storage()["error"], "");
  EXPECT_TRUE(Stop(SIGTERM).Success());
  EXPECT_EQ(StoredSignIns("reader"), std::to_string(kSignIns) + "\n") << "every sign-in is stored";
}

// A stop while events wait for a reader to let go of the log, with room on the disk, saves them:
// it is the last chance they have.
TEST_F(ServiceProgram, AStopWhileAReaderHoldsTheLogSavesWhatWaitsForIt) {
  SmallDataDisk("40m");
  if (HasFatalFailure()) return;
  Start();
  const int64_t posts = HoldBeyondRoom();
  if (HasFatalFailure()) return;
  const int64_t lost = Storage()["lost"];

  base::Child reader;
  OpenTransaction(reader);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(fs::remove(data_ + "/filler"));
  // Events keep coming while the reader holds the log, and wait for their turn in memory.
  base::json::Value st;
  int64_t more = 0;
  for (int i = 0; i < 300; ++i) {
    st = Storage();
    if (st.value("logHeld", false) && st["held"].get<int64_t>() > 0) break;
    EXPECT_EQ(Curl("POST", "/api/v1/test-incident").status, 202);
    ++more;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(st.value("logHeld", false)) << st;
  ASSERT_GT(st["held"].get<int64_t>(), 0) << st;

  EXPECT_TRUE(Stop(SIGTERM).Success());
  const std::string err = base::ReadFileLimited(root_ + "/stderr", 1 << 20, "x").value_or("");
  EXPECT_EQ(err.find("held in memory could not be saved"), std::string::npos) << err;
  EXPECT_TRUE(Logged("store.held_lost").empty());
  reader.StdinPipe().reset();
  ASSERT_TRUE(reader.Wait());
  auto stored = base::RunCommand({"sqlite3", data_ + "/brellow.db", "SELECT count(*) FROM events"}, 20s, 1 << 16);
  ASSERT_TRUE(stored && stored->status.Success());
  EXPECT_EQ(stored->out, std::to_string(2 * (posts + more) - lost) + "\n");
}

// Another program that writes to the database (a database browser that edits a row, a VACUUM)
// holds its write lock for longer than the busy timeout: the collector waits it out once, then
// holds what comes and tries again briefly once a second, the status naming the cause, and once
// the lock is let go every event is stored, none lost.
TEST_F(ServiceProgram, AnotherProgramsWriteHoldsEventsUntilItEnds) {
  StartWithRedis();
  if (HasFatalFailure()) return;

  base::Child writer;
  OpenTransaction(writer, true);
  if (HasFatalFailure()) return;
  const auto writing = std::chrono::steady_clock::now();
  constexpr int kSignIns = 100;
  std::vector<std::string> answers(kSignIns);
  std::thread signins = SignIns(kRedisPort, "locked", answers, 10);
  std::vector<std::string> losses, named;
  while (std::chrono::steady_clock::now() - writing < 25s) {
    const base::json::Value storage = Storage();
    if (storage["lost"] != 0) losses.push_back(storage.dump());
    if (storage.value("locked", false)) named.push_back(storage.dump());
    std::this_thread::sleep_for(100ms);
  }
  signins.join();
  EXPECT_EQ(std::ranges::count(answers, "+OK\r\n"), kSignIns);
  EXPECT_FALSE(named.empty()) << "the status never named the lock";
  for (const std::string& said : named) {
    EXPECT_NE(said.find(R"("error":"store events: another program is writing to the database")"), std::string::npos)
        << said;
    EXPECT_NE(said.find(R"("logHeld":false)"), std::string::npos) << said;
  }
  if (!named.empty()) {
    EXPECT_NE(named.back().find(R"("held":200,)"), std::string::npos) << "with every sign-in in: " << named.back();
  }

  const base::json::Value st = LetGo(writer);
  EXPECT_TRUE(losses.empty()) << "events were lost to the lock: " << losses[0];
  EXPECT_EQ(st["stats"]["events"], 2 * kSignIns) << st["eventStorage"];
  EXPECT_EQ(st["eventStorage"]["error"], "");
  EXPECT_EQ(st["eventStorage"]["lost"], 0);
  EXPECT_FALSE(st["eventStorage"].contains("locked")) << st["eventStorage"];
  EXPECT_EQ(st["dropped"], 0);
  EXPECT_TRUE(Stop(SIGTERM).Success());
  EXPECT_EQ(StoredSignIns("locked"), std::to_string(kSignIns) + "\n") << "every sign-in is stored";
}

// A reader that holds the log while a steady stream of sign-ins comes, on a small disk: what
// comes is written in few large commits, so that the log, which no commit can reuse while the
// reader stays, grows by a few times what the events take and leaves the disk room, and once the
// reader lets go every event is stored, none lost.
TEST_F(ServiceProgram, AReaderHoldingTheLogOnASmallDiskLosesNoneOfASteadyStream) {
  // Some 28 MB free beside the bundled decoy engines: a commit for each event would fill it with
  // the log of a few hundred.
  StartWithRedis("40m");
  if (HasFatalFailure()) return;

  base::Child reader;
  OpenTransaction(reader);
  if (HasFatalFailure()) return;
  constexpr int kSignIns = 600;
  std::vector<std::string> answers(kSignIns);
  std::thread signins = SignIns(kRedisPort, "steady", answers, 40);
  std::vector<std::string> losses;
  std::error_code ec;
  uintmax_t wal = 0;
  for (auto until = std::chrono::steady_clock::now() + 16s; std::chrono::steady_clock::now() < until;) {
    const base::json::Value storage = Storage();
    if (storage["lost"] != 0) losses.push_back(storage.dump());
    wal = std::max(wal, fs::file_size(data_ + "/brellow.db-wal", ec));
    std::this_thread::sleep_for(200ms);
  }
  signins.join();
  EXPECT_EQ(std::ranges::count(answers, "+OK\r\n"), kSignIns);

  const base::json::Value st = LetGo(reader);
  EXPECT_TRUE(losses.empty()) << "events were lost while the reader held the log: " << losses[0];
  EXPECT_EQ(st["stats"]["events"], 2 * kSignIns) << st["eventStorage"] << ", the log having reached " << wal
                                                  << " bytes";
  EXPECT_EQ(st["eventStorage"]["held"], 0);
  EXPECT_EQ(st["eventStorage"]["lost"], 0);
  EXPECT_EQ(st["eventStorage"]["error"], "");
  EXPECT_EQ(st["dropped"], 0);
  EXPECT_LT(fs::file_size(data_ + "/brellow.db-wal", ec), uintmax_t{1} << 20);
  EXPECT_TRUE(Stop(SIGTERM).Success());
  EXPECT_EQ(StoredSignIns("steady"), std::to_string(kSignIns) + "\n") << "every sign-in is stored";
}

// A clean stop while events are held says on the terminal how many could not be saved, and why.
TEST_F(ServiceProgram, AStopWithEventsHeldSaysHowManyCouldNotBeSaved) {
  SmallDataDisk("20m");
  if (HasFatalFailure()) return;
  Start();
  HoldBeyondRoom();
  if (HasFatalFailure()) return;
  const int64_t lost = Storage()["lost"];
  EXPECT_TRUE(Stop(SIGTERM).Success());
  const std::string err = base::ReadFileLimited(root_ + "/stderr", 1 << 20, "x").value_or("");
  std::smatch said;
  ASSERT_TRUE(std::regex_search(err, said,
                                std::regex("(\\d+) events held in memory could not be saved as the service stopped: "
                                           "[^\n]*database or disk is full\n(\\d+) events could not be saved in all "
                                           "since the service started\n")))
      << err;
  const auto held_lost = Logged("store.held_lost");
  ASSERT_EQ(held_lost.size(), 1u);
  EXPECT_EQ(said[1].str(), held_lost[0]["values"]["count"].dump());
  EXPECT_GT(std::stoll(said[1].str()), 0);
  EXPECT_EQ(std::stoll(said[2].str()), lost + std::stoll(said[1].str()));
}

// A start on a full disk: where the store opens (a service killed on that disk left its log and
// shared memory behind) the service starts and holds events as a running one does; where it
// cannot (a clean stop took them away), the start fails and says which disk to free.
TEST_F(ServiceProgram, AStartOnAFullDiskHoldsEventsOrSaysWhatToFree) {
  SmallDataDisk("20m");
  if (HasFatalFailure()) return;
  Start();
  FillDisk();
  PostUntilHeld();
  const int64_t stored = Curl("GET", "/api/v1/status").Json()["stats"]["events"];
  child_->Kill(SIGKILL);
  ASSERT_TRUE(child_->Wait());
  FillDisk();

  Restart();
  if (HasFatalFailure()) return;
  const int64_t posts = PostUntilHeld();
  EXPECT_GT(Storage()["held"].get<int64_t>(), 0);
  FreeSpace(kHeldRoom);
  for (int i = 0; i < 100 && Storage()["held"] != 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Storage()["error"], "");
  EXPECT_EQ(Curl("GET", "/api/v1/incidents").Json()[0]["count"], stored + 2 * posts)
      << "the events the first run held went with it";
  EXPECT_TRUE(Stop(SIGTERM).Success());
  EXPECT_FALSE(fs::exists(data_ + "/brellow.db-shm"));

  FillDisk();
  auto refused = base::RunCommand({Pot(), "--data", data_}, 20s, 1 << 20, std::nullopt, true);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status.code, 1);
  EXPECT_EQ(refused->out,
            "the disk that holds the data folder " + data_ + " is full: free some space on it and start again\n");
  EXPECT_NE(LastDiagnostic().find("\"service.startup_failed\""), std::string::npos);
  FreeSpace(kHeldRoom);
  Start();
  EXPECT_EQ(Curl("GET", "/api/v1/incidents").Json()[0]["count"], stored + 2 * posts);
}

// Events still held when the service stops are lost; the log says how many.
TEST_F(ServiceProgram, EventsHeldAtShutdownAreLogged) {
  SmallDataDisk("24m");
  if (HasFatalFailure()) return;
  Start();
  FillDisk();
  PostUntilHeld();
  const int64_t held = Storage()["held"];
  ASSERT_GT(held, 0);
  EXPECT_TRUE(Stop(SIGTERM).Success());
  const auto lost = Logged("store.held_lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0]["values"]["count"], held);
  EXPECT_TRUE(Logged("store.events_lost").empty()) << "no event was lost for want of room";
}

// The diagnostics log's disk fills while the service records: a record that finds room for only
// a part of itself is taken back, so that once the disk is freed every line of the log decodes,
// the records written after the fault among them.
TEST_F(ServiceProgram, DiagnosticsRecordsStayWholeWhenTheirDiskFills) {
  SmallDataDisk("20m");
  if (HasFatalFailure()) return;
  // Earlier records leave 100 bytes in the file's last page, less than a record takes: the next
  // record is cut there once no page is left.
  std::string earlier =
      R"({"time":"2026-12-25T20:38:29.9987Z","level":"info","component":"service","code":"service.stopped",)"
      R"("message":"Monitoring service stopped","version":"0.1.45","build":47,"values":{}})";
  earlier.append(4096 - 100 - earlier.size() - 1, ' ').append("\n");
  ASSERT_TRUE(base::WriteFileAtomic(data_ + "/diagnostics/service.jsonl", earlier));
  FillDisk(data_ + "/diagnostics");
  Start();
  if (HasFatalFailure()) return;
  fs::remove(data_ + "/diagnostics/filler");
  EXPECT_TRUE(Stop(SIGTERM).Success());

  std::vector<std::string> codes;
  for (const auto& file : fs::directory_iterator(data_ + "/diagnostics")) {
    std::ifstream f(file.path());
    for (std::string line; std::getline(f, line);) {
      auto entry = base::json::Parse(line);
      ASSERT_TRUE(entry) << file.path() << ": " << line;
      codes.push_back((*entry)["code"]);
    }
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"service.stopped", "service.stopped"}));
}

TEST_F(ServiceProgram, AccountSetupLoginAndRevision) {
  Start();
  const std::string account = R"({"username":"owner","password":"correct horse battery"})";
  EXPECT_EQ(Curl("POST", "/api/v1/account/setup", account).status, 200);
  EXPECT_EQ(Curl("POST", "/api/v1/account/setup", account).body, R"({"error":"an account already exists"})" "\n");
  auto revision = [&] { return (*base::json::Parse(Curl("GET", "/api/v1/status").body))["accountRevision"]; };
  const auto first = revision();
  EXPECT_EQ(first.get<std::string>().size(), 24u);
  const Reply login = Curl("POST", "/api/v1/account/login", account);
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.body, R"({"ok":true,"accountRevision":")" + first.get<std::string>() + "\"}\n");
  EXPECT_EQ(Curl("POST", "/api/v1/account/login", R"({"username":"Owner","password":"correct horse battery"})").status,
            401);
  EXPECT_EQ(Curl("POST", "/api/v1/account/login", R"({"username":"owner","password":"wrong horse battery"})").body,
            R"({"error":"the name or password did not match"})" "\n");
  EXPECT_EQ(Curl("POST", "/api/v1/account/configure", account).status, 200);
  EXPECT_NE(revision(), first);
}

TEST_F(ServiceProgram, AccountPasswordsWithControlCharactersAreRefused) {
  {
    // An account saved while a NUL could cut the password short: the hash of "".
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    ASSERT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt), nullptr);
    crypt_data scratch {};
    const char* empty = crypt_r("", salt, &scratch);
    ASSERT_NE(empty, nullptr);
    auto store = core::OpenStore(data_);
    ASSERT_TRUE(store);
    base::json::Value account = base::json::Value::object();
    account["username"] = "owner";
    account["hash"] = empty;
    account["revision"] = "0123456789abcdef01234567";
    ASSERT_TRUE((*store)->Set("account", account));
  }
  Start();
  const std::string refusal = R"({"error":"use a name and a password without control characters"})" "\n";
  const std::string mismatch = R"({"error":"the name or password did not match"})" "\n";
  struct Case {
    std::string path, body;
    int status;
    std::string reply;
  } cases[] = {
      {"/api/v1/account/login", R"({"username":"owner","password":""})", 401, mismatch},
      {"/api/v1/account/login", R"({"username":"owner","password":"\u0000"})", 400, refusal},
      {"/api/v1/account/configure",
       R"({"username":"owner","password":"\u0000\u0000\u0000\u0000\u0000\u0000\u0000\u0000\u0000\u0000\u0000\u0000"})",
       400, refusal},
      {"/api/v1/account/configure", R"({"username":"owner","password":"correct horse\u0000battery"})", 400, refusal},
      {"/api/v1/account/configure", R"({"username":"owner","password":"correct\thorse battery"})", 400, refusal},
      {"/api/v1/account/configure", R"({"username":"owner","password":"correct horse battery\u007f"})", 400, refusal},
      {"/api/v1/account/configure", R"({"username":"own\ner","password":"correct horse battery"})", 400, refusal},
      // Too short stays the length refusal, control characters or not.
      {"/api/v1/account/configure", R"({"username":"owner","password":"\u0000"})", 400,
       R"({"error":"use a name and a password of 12–72 characters"})" "\n"},
      {"/api/v1/account/configure", R"({"username":"owner","password":"correct horse battery"})", 200,
       "{\"ok\":true}\n"},
      {"/api/v1/account/login", R"({"username":"owner","password":"correct horse battery\u0000 and more"})", 400,
       refusal},
      {"/api/v1/account/login", R"({"username":"owner","password":""})", 401, mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const Reply r = Curl("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  EXPECT_EQ(Curl("POST", "/api/v1/account/login", R"({"username":"owner","password":"correct horse battery"})").status,
            200);
}

// A data directory holding what an earlier release took and the rules on new input refuse now,
// written straight into the database: the service starts and names each kept value, the owner
// sees it on its decoy or channel and may send it back unchanged or fix it, the password signs
// in as it was set, and the incident's notes come back with its resolution.
TEST_F(ServiceProgram, WhatAnEarlierReleaseStoredStartsSignsInAndResolves) {
  Start();
  ASSERT_EQ(Curl("POST", "/api/v1/test-incident").status, 202);
  std::string incident;
  for (int i = 0; i < 100 && incident.empty(); ++i) {
    const base::json::Value list = Curl("GET", "/api/v1/incidents").Json();
    if (list.is_array() && !list.empty()) incident = list[0]["id"];
    if (incident.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(incident.empty());
  EXPECT_TRUE(Stop().Success());

  const std::string name = "owner\xc2\x8d";
  const std::string password = "correct horse\xc2\x85" "battery";
  const std::string notes = "seen \x1b[2J\v\f\xc2\x9b" "31m by me";
  const std::string hook = "hook\x1b[2J";
  {
    auto store = core::OpenStore(data_);
    ASSERT_TRUE(store);
    core::Config cfg = (*store)->Config();
    cfg.onboarded = true;
    for (core::Module& m : cfg.modules) {
      if (m.id == "ssh") m.persona["hostname"] = "nas." + std::string(64, 'x') + ".local";
      if (m.id == "telnet") m.persona["hostname"] = std::string(254, 'x');
      if (m.id == "adb") m.persona["hostname"] = "tv\xc2\x85" "box";
      if (m.id == "snmp") m.persona["contact"] = "\x1b]0;owned\x07";
    }
    cfg.notifications.push_back({.id = "chat", .kind = "slack", .name = "Home\tchat", .url = "https://chat.invalid/"});
    cfg.notifications.push_back({.id = "push", .kind = "webhook", .name = "\x1b[31mPhone", .url = "https://push.invalid/"});
    cfg.notifications.push_back({.id = hook, .kind = "webhook", .name = "Hook", .url = "https://hook.invalid/"});
    ASSERT_TRUE((*store)->Set("config", cfg));
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    ASSERT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt), nullptr);
    crypt_data scratch {};
    const char* hash = crypt_r(password.c_str(), salt, &scratch);
    ASSERT_NE(hash, nullptr);
    base::json::Value account = base::json::Value::object();
    account["username"] = name;
    account["hash"] = hash;
    account["revision"] = "0123456789abcdef01234567";
    ASSERT_TRUE((*store)->Set("account", account));
    ASSERT_TRUE((*store)->EditIncident(incident, "new", notes, base::Time{}));
  }
  const size_t said = base::ReadFileLimited(root_ + "/stderr", 1 << 20, "x").value_or("").size();
  Restart();
  if (HasFatalFailure()) return;
  const std::string err = base::ReadFileLimited(root_ + "/stderr", 1 << 20, "x").value_or("").substr(said);
  const std::string longer = "use a host name of up to 253 characters, with up to 63 between dots";
  const std::string kept = " was kept as an earlier release stored it, but new ones must follow this rule: ";
  const std::string where = ". Change it in Configure, under Device identity";
  const std::string channel = "The channel name" + kept +
                              "notification channel names are limited to 100 characters on one line. Change it in "
                              "this channel's settings";
  const std::string identifier = "The channel identifier" + kept +
                                 "notification channels need unique valid identifiers. To replace it, add the channel "
                                 "again and remove this one";
  const std::string ssh = "Secure shell: the host name" + kept + longer + where;
  const std::string adb = "Android TV device: the host name" + kept + "use a host name without control characters" + where;
  const std::string snmp = "Network device management: the \"contact\" value" + kept +
                           "use a \"contact\" value without control characters" + where;
  for (const std::string& line : std::vector<std::string>{
           "Notification channel \"chat\": " + channel,
           "Notification channel \"push\": " + channel,
           "Notification channel " + base::Quote(hook) + ": " + identifier,
           "Decoy \"ssh\": " + ssh,
           "Decoy \"telnet\": Telnet: the host name" + kept + longer + where,
           "Decoy \"adb\": " + adb,
           "Decoy \"snmp\": " + snmp,
       }) {
    EXPECT_NE(err.find(line + "\n"), std::string::npos) << line << "\nin: " << err;
  }

  // The decoys run, each saying what to fix after what its listeners say, if anything; so do
  // the channels. The configuration sent back as it is is taken.
  base::json::Value cfg = Curl("GET", "/api/v1/config").Json();
  const auto find = [](const base::json::Value& list, const std::string& id) {
    for (const base::json::Value& item : list) {
      if (item["id"] == id) return item;
    }
    return base::json::Value::object();
  };
  const auto notice = [&](const std::string& id, const std::string& text) {
    const base::json::Value m = find(cfg["modules"], id);
    EXPECT_TRUE(m["status"] == "running" || m["status"] == "limited") << m["status"];
    const std::string detail = m["detail"];
    EXPECT_TRUE(detail == text || detail.ends_with("; " + text)) << id << ": " << detail;
  };
  notice("ssh", ssh);
  notice("adb", adb);
  notice("snmp", snmp);
  // Beside the value, too.
  EXPECT_EQ(find(cfg["modules"], "ssh")["kept"],
            (base::json::Value{{"hostname", "Kept as an earlier release stored it. New values must follow this rule: " +
                                                longer + "."}}));
  EXPECT_TRUE(find(cfg["modules"], "snmp")["kept"].contains("contact"));
  EXPECT_FALSE(find(cfg["modules"], "redis").contains("kept"));
  EXPECT_EQ(find(cfg["notifications"], "chat")["detail"], channel);
  EXPECT_EQ(find(cfg["notifications"], hook)["detail"], identifier);
  EXPECT_FALSE(find(cfg["notifications"], "local-desktop").contains("detail"));
  Reply put = Curl("PUT", "/api/v1/config", base::json::Write(cfg));
  ASSERT_EQ(put.status, 200) << put.body;
  cfg = put.Json();
  // A changed value must pass; a fixed one leaves its notice behind.
  for (base::json::Value& m : cfg["modules"]) {
    if (m["id"] == "ssh") m["persona"]["hostname"] = "nas." + std::string(65, 'x');
  }
  EXPECT_EQ(Curl("PUT", "/api/v1/config", base::json::Write(cfg)).body,
            R"({"error":"Secure shell: )" + longer + "\"}\n");
  for (base::json::Value& m : cfg["modules"]) {
    if (m["id"] == "ssh") m["persona"]["hostname"] = "nas.local";
  }
  put = Curl("PUT", "/api/v1/config", base::json::Write(cfg));
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(find(put.Json()["modules"], "ssh")["detail"].get<std::string>().find("host name"), std::string::npos);
  EXPECT_FALSE(find(put.Json()["modules"], "ssh").contains("kept"));

  // The password signs in as it was set, and the name stays with a new one.
  base::json::Value login = base::json::Value::object();
  login["username"] = name;
  login["password"] = password;
  EXPECT_EQ(Curl("POST", "/api/v1/account/login", base::json::Write(login)).status, 200);
  login["password"] = "correct horse battery";
  EXPECT_EQ(Curl("POST", "/api/v1/account/configure", base::json::Write(login)).status, 200);
  EXPECT_EQ(Curl("POST", "/api/v1/account/login", base::json::Write(login)).status, 200);
  login["username"] = "owner\xc2\x9b";
  EXPECT_EQ(Curl("POST", "/api/v1/account/configure", base::json::Write(login)).body,
            R"({"error":"use a name and a password without control characters"})" "\n");

  // The page resends the notes with every change of status; changed, they must pass.
  base::json::Value edit = base::json::Value::object();
  edit["status"] = "resolved";
  edit["notes"] = notes;
  const Reply resolved = Curl("PATCH", "/api/v1/incidents/" + incident, base::json::Write(edit));
  EXPECT_EQ(resolved.status, 200) << resolved.body;
  const base::json::Value after = Curl("GET", "/api/v1/incidents/" + incident).Json()["incident"];
  EXPECT_EQ(after["status"], "resolved");
  EXPECT_EQ(after["notes"], notes);
  edit["notes"] = notes + "\x1b[0m";
  EXPECT_EQ(Curl("PATCH", "/api/v1/incidents/" + incident, base::json::Write(edit)).body,
            R"({"error":"use notes without control characters"})" "\n");
}

TEST_F(ServiceProgram, TestIncidentAndTheEventStream) {
  Start();
  // The stream: ": connected" at once, then the topics, and a keepalive after 20 s.
  auto stream = EventStream(23);
  ASSERT_TRUE(stream);
  EXPECT_EQ(Curl("POST", "/api/v1/test-incident").status, 202);
  auto out = base::ReadAllLimited(stream->StdoutPipe().get(), 1 << 16, "too much");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->starts_with(": connected\n\n")) << *out;
  EXPECT_NE(out->find("data: {\"type\":\"event\"}\n\n"), std::string::npos) << *out;
  EXPECT_NE(out->find(": keepalive\n\n"), std::string::npos) << *out;

  auto incidents = base::json::Parse(Curl("GET", "/api/v1/incidents").body);
  ASSERT_TRUE(incidents);
  ASSERT_EQ(incidents->size(), 1u);
  EXPECT_EQ((*incidents)[0]["sourceIp"], "192.0.2.24");
  EXPECT_EQ((*incidents)[0]["moduleId"], "reolink");
  EXPECT_EQ((*incidents)[0]["synthetic"], true);
  EXPECT_EQ((*incidents)[0]["count"], 2);
  const std::string id = (*incidents)[0]["id"];
  EXPECT_EQ(Curl("PATCH", "/api/v1/incidents/" + id, R"({"status":"closed"})").body,
            R"({"error":"unknown review status"})" "\n");
  EXPECT_EQ(Curl("PATCH", "/api/v1/incidents/" + id, R"({"notes":")" + std::string(8193, 'n') + "\"}").body,
            R"({"error":"notes are too long"})" "\n");
  // Notes are lines of text: line breaks and tabs stay, every other control is refused.
  for (const std::string notes : {R"(\u001b[2Jgone)", R"(a\u0000b)", R"(csi\u009b2J)", R"(next\u0085line)"}) {
    EXPECT_EQ(Curl("PATCH", "/api/v1/incidents/" + id, R"({"status":"new","notes":")" + notes + "\"}").body,
              R"({"error":"use notes without control characters"})" "\n")
        << notes;
  }
  EXPECT_EQ(Curl("PATCH", "/api/v1/incidents/" + id, R"({"status":"acknowledged","notes":"seen\r\n\tby me"})").status,
            200);
  EXPECT_EQ(Curl("GET", "/api/v1/incidents/" + id).Json()["incident"]["notes"], "seen\r\n\tby me");
  // The export lists the two events, one JSON per line.
  const Reply exported = Curl("GET", "/api/v1/export");
  EXPECT_EQ(exported.status, 200);
  EXPECT_EQ(std::count(exported.body.begin(), exported.body.end(), '\n'), 2);
}

}  // namespace
