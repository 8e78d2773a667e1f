// Module updates through the real service against a loopback HTTPS repository signed with the
// test's own keys: a release installs and its engine serves the next session, refused packages
// install nothing, a revoked release stops answering, an update that does not come up gives way
// to the previous engine, and the update state answers while a check is held up.
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>

#include "core/updater/testrepo.h"
#include "core/updater/updater.h"
#include "support/decoy_fixture.h"

namespace {

using testsupport::Connect;
using testsupport::ReadFor;
namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

constexpr int kLabPort = 10231;
constexpr int kTakenPort = 10232;

std::string EngineFile(const std::string& name) {
  return *base::ReadFileLimited(std::string(VS_ENGINE_DIR) + "/" + name, 16 << 20, "engine too large");
}

class ModuleUpdates : public testsupport::DecoyTest {
 protected:
  void SetUp() override {
    DecoyTest::SetUp();
    repo_.emplace(root_ + "/www/modules/stable");
    auto server = core::RepoServer::Start(root_, root_ + "/www");  // the service trusts its authority
    ASSERT_TRUE(server) << server.error().Message();
    server_.emplace(std::move(*server));
    fs::create_directories(data_);
    ::chmod(data_.c_str(), 0700);
    ASSERT_TRUE(base::WriteFileAtomic(data_ + "/trusted-root.json", repo_->Root()));
    Start();
    const Reply applied = Enable({}, [&](json::Value& cfg) {
      cfg["repository"] = server_->URL() + "/modules/stable";
      cfg["updateMode"] = "manual";
    });
    ASSERT_EQ(applied.status, 200) << applied.body;
  }

  // Publishes a catalog of one release of lab-echo (revoked or not) with its package.
  void Offer(const core::Module& m, const std::string& engine, bool revoked = false) {
    core::Catalog c;
    const std::string target = "packages/lab-echo-" + m.version + ".zip";
    c.modules.push_back({.id = m.id, .name = m.name, .version = m.version, .target = target,
                         .description = m.description, .revoked = revoked});
    repo_->AddTarget(target, core::PackageBytes(core::TestManifest(m), engine));
    repo_->AddTarget("catalog.json", json::Encode(c));
    if (published_) {
      repo_->Bump();
    } else {
      repo_->Publish();
    }
    published_ = true;
  }

  void Post(const std::string& path) {
    const Reply r = Curl("POST", path);
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(r.Json(), json::Value::parse(R"({"ok":true})"));
  }

  // The newest update record with this status and version, once there are more than `seen`.
  json::Value WaitForRecord(const std::string& status, const std::string& version, size_t seen = 0) {
    for (int i = 0; i < 300; ++i) {
      std::vector<json::Value> found;
      json::Value state = Curl("GET", "/api/v1/updates").Json();
      for (const auto& r : state["history"]) {
        if (r["status"] == status && r["version"] == version) found.push_back(r);
      }
      if (found.size() > seen) return found.front();
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no " << status << " record for " << version << ": " << Curl("GET", "/api/v1/updates").body;
    return json::Value::object();
  }

  json::Value Module(const std::string& id) {
    json::Value cfg = Curl("GET", "/api/v1/config").Json();
    for (const auto& m : cfg["modules"]) {
      if (m["id"] == id) return m;
    }
    return nullptr;
  }

  void EnableLab() {
    json::Value cfg = Curl("GET", "/api/v1/config").Json();
    for (auto& m : cfg["modules"]) {
      if (m["id"] == "lab-echo") m["enabled"] = true;
    }
    const Reply r = Curl("PUT", "/api/v1/config", json::Write(cfg));
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Installs lab-echo 1.0.0 on the test engine and turns it on.
  void InstallFirstRelease() {
    Offer(core::LabModule("1.0.0", {kLabPort}), EngineFile("testing/testengine.wasm"));
    Post("/api/v1/updates/install/lab-echo");
    WaitForRecord("installed", "1.0.0");
    EXPECT_EQ(Module("lab-echo")["enabled"], false) << "installed by hand: off until the user turns it on";
    EnableLab();
    ASSERT_EQ(Status("lab-echo"), "running: ");
  }

  std::string Greeting() {
    base::Fd c = Connect(kLabPort);
    return c ? ReadFor(c.get(), 1500ms) : "(refused)";
  }

  std::optional<core::TestRepo> repo_;
  std::optional<core::RepoServer> server_;
  bool published_ = false;
};

TEST_F(ModuleUpdates, NewReleaseInstallsAndItsEngineServesTheNextSession) {
  InstallFirstRelease();
  EXPECT_EQ(Greeting(), "lab-echo 1.0.0\n");

  // 1.0.1 brings another engine; the profile stays on.
  Offer(core::LabModule("1.0.1", {kLabPort}), EngineFile("redis.wasm"));
  Post("/api/v1/updates/install/lab-echo");
  json::Value record = WaitForRecord("installed", "1.0.1");
  EXPECT_EQ(record["moduleId"], "lab-echo");
  EXPECT_EQ(record["message"], "Verified and installed module; local settings preserved");
  EXPECT_EQ(Module("lab-echo")["version"], "1.0.1");
  EXPECT_EQ(Module("lab-echo")["engineFile"], data_ + "/modules/lab-echo/1.0.1/engine.wasm");
  EXPECT_EQ(Status("lab-echo"), "running: ");
  // The configuration the install saved names only the installed release's engine: the built-in
  // decoys find theirs in whatever data directory they run from.
  auto stored = base::RunCommand({"sqlite3", data_ + "/brellow.db", "SELECT value FROM settings WHERE key='config'"},
                                 10s, 4 << 20);
  ASSERT_TRUE(stored && stored->status.Success());
  auto saved = json::Parse(stored->out);
  ASSERT_TRUE(saved);
  std::vector<std::string> engine_files;
  for (const auto& m : (*saved)["modules"]) {
    if (m.contains("engineFile")) engine_files.push_back(m["engineFile"]);
  }
  EXPECT_EQ(engine_files, std::vector<std::string>{data_ + "/modules/lab-echo/1.0.1/engine.wasm"});

  base::Fd c = Connect(kLabPort);
  ASSERT_TRUE(c);
  ASSERT_TRUE(base::WriteAll(c.get(), "PING\r\n"));
  EXPECT_EQ(ReadFor(c.get(), 1500ms).substr(0, 7), "+PONG\r\n");

  json::Value state = Curl("GET", "/api/v1/updates").Json();
  EXPECT_EQ(state["catalog"]["modules"][0]["version"], "1.0.1");
  EXPECT_EQ(state["repository"], server_->URL() + "/modules/stable");
  EXPECT_EQ(state["configured"], true);
  EXPECT_EQ(state["error"], "");
  EXPECT_TRUE(fs::exists(data_ + "/modules/lab-echo/1.0.0/engine.wasm")) << "releases are kept";
}

TEST_F(ModuleUpdates, RefusedPackagesInstallNothing) {
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    std::string want;
  } cases[] = {
      {"tampered package",
       [&] {
         ASSERT_TRUE(base::WriteFileAtomic(repo_->TargetsDir() + "/packages/lab-echo-1.0.0.zip", "tampered"));
       },
       "download packages/lab-echo-1.0.0.zip: "},
      {"expired timestamp",
       [&] {
         repo_->expires["timestamp"] = base::Now().Add(-1h);
         repo_->Bump();
       },
       "timestamp.json: metadata expired at "},
  };
  size_t failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Offer(core::LabModule("1.0.0", {kLabPort}), EngineFile("testing/testengine.wasm"));
    c.breakIt();
    Post("/api/v1/updates/install/lab-echo");
    json::Value record = WaitForRecord("failed", "", failures++);
    EXPECT_EQ(record["moduleId"], "lab-echo");
    EXPECT_TRUE(record["message"].get<std::string>().starts_with(c.want)) << record;
    EXPECT_TRUE(Module("lab-echo").is_null());
    EXPECT_FALSE(fs::exists(data_ + "/modules/lab-echo"));
  }
}

TEST_F(ModuleUpdates, RevokedReleaseStopsAnswering) {
  InstallFirstRelease();
  EXPECT_EQ(Greeting(), "lab-echo 1.0.0\n");
  Offer(core::LabModule("1.0.0", {kLabPort}), EngineFile("testing/testengine.wasm"), /*revoked=*/true);
  Post("/api/v1/updates/check");
  json::Value record = WaitForRecord("needs-attention", "1.0.0");
  EXPECT_EQ(record["message"], "Publisher revoked this installed release; its listeners were stopped");
  EXPECT_EQ(Greeting(), "(refused)");
  EXPECT_EQ(Status("lab-echo"), "disabled: ");
}

TEST_F(ModuleUpdates, UpdateThatDoesNotComeUpRestoresThePreviousEngine) {
  InstallFirstRelease();
  const int64_t revision = Curl("GET", "/api/v1/config").Json()["revision"];

  // Another program holds the second port of 1.0.1, so the new release comes up limited.
  base::Fd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kTakenPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken.get(), 4), 0);

  Offer(core::LabModule("1.0.1", std::vector<int>{kLabPort, kTakenPort}), EngineFile("redis.wasm"));
  Post("/api/v1/updates/install/lab-echo");
  json::Value rolled = WaitForRecord("rolled-back", "1.0.1");
  EXPECT_EQ(rolled["message"], "New release could not activate; restored the previous working configuration");
  json::Value failed = WaitForRecord("failed", "");
  EXPECT_TRUE(failed["message"].get<std::string>().starts_with("activation failed: Port 10232: ")) << failed;

  EXPECT_EQ(Module("lab-echo")["version"], "1.0.0");
  EXPECT_EQ(Curl("GET", "/api/v1/config").Json()["revision"], revision + 2);
  EXPECT_EQ(Status("lab-echo"), "running: ");
  EXPECT_EQ(Greeting(), "lab-echo 1.0.0\n");
}

TEST_F(ModuleUpdates, StateAnswersWhileACheckIsHeldUp) {
  Offer(core::LabModule("1.0.0", {kLabPort}), EngineFile("testing/testengine.wasm"));
  auto stream = EventStream(20);
  ASSERT_TRUE(stream);

  ASSERT_TRUE(server_->Hold({"/modules/stable/metadata/timestamp.json"}));
  Post("/api/v1/updates/check");
  ASSERT_TRUE(testpeer::WaitUntil([&] {
    for (const std::string& p : server_->Requests()) {
      if (p.ends_with("/timestamp.json")) return true;
    }
    return false;
  }));
  const Reply during = Curl("GET", "/api/v1/updates");
  ASSERT_EQ(during.status, 200);
  EXPECT_NE(during.Json()["lastCheck"], "0001-01-01T00:00:00.000000000Z");
  EXPECT_TRUE(during.Json()["history"].empty()) << during.body;

  ASSERT_TRUE(server_->Hold({}));
  json::Value checked = WaitForRecord("checked", "");
  EXPECT_EQ(checked["message"], "Verified catalog: 1 modules");
  EXPECT_EQ(Curl("GET", "/api/v1/updates").Json()["catalog"]["modules"][0]["id"], "lab-echo");

  std::string events;
  testpeer::WaitUntil([&] {
    events += ReadFor(stream->StdoutPipe().get(), 100ms);
    return events.find(R"(data: {"type":"updates"})") != std::string::npos;
  });
  EXPECT_NE(events.find(R"(data: {"type":"updates"})"), std::string::npos) << events;
}

}  // namespace
