// vellastone-pot as a program: start gates, the instance lock, the private API socket, the status
// reply, the event stream, bad requests, the update probe and shut-down, driven with curl.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <crypt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "core/store/store.h"
#include "support/pot_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Pot() { return testsupport::PotTest::Bin("vellastone-pot"); }

class ServiceProgram : public testsupport::PotTest {
 protected:
  base::Result<base::CommandOutput> RunPot(std::vector<std::string> args) {
    args.insert(args.begin(), Pot());
    return base::RunCommand(args, 20s, 1 << 20);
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
  EXPECT_EQ(*err, "another Vellastone instance owns this profile: resource temporarily unavailable\n");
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
    if (!c.error.empty()) EXPECT_NE(r.body.find("{\"error\":\"" + c.error), std::string::npos) << r.body;
  }
  EXPECT_EQ(Curl("GET", "/api/v1/status").status, 200);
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
  EXPECT_EQ(Curl("PATCH", "/api/v1/incidents/" + id, R"({"status":"acknowledged","notes":"seen"})").status, 200);
  // The export lists the two events, one JSON per line.
  const Reply exported = Curl("GET", "/api/v1/export");
  EXPECT_EQ(exported.status, 200);
  EXPECT_EQ(std::count(exported.body.begin(), exported.body.end(), '\n'), 2);
}

}  // namespace
