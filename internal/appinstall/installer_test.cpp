// The installer's transaction run in-process against stand-in programs: a service that answers
// its status and stop routes on the data directory's socket and the --update-check probe as told,
// and a dashboard with the health, session and close routes. The real programs are in
// tests/app-update.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <set>

#include "appinstall/installer.h"
#include "appinstall/installer_steps.h"
#include "appinstall/keyed_data_test.h"
#include "appupdate/bootstrap.h"
#include "appupdate/files.h"
#include "appupdate/manager.h"
#include "appupdate/release.h"
#include "appupdate/testing.h"
#include "base/file.h"
#include "base/random.h"
#include "testpeer/testpeer.h"

namespace appinstall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Value;

std::string Read(const std::string& path) { return base::ReadFileLimited(path, 1 << 20, "big").value_or("<none>"); }

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

using Args = std::vector<std::string>;

class InstallerTest : public KeyedDataTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(KeyedDataTest::SetUp());
    old_ = dir_ / "old";
    ASSERT_TRUE(base::MkdirAll(data_ + "/diagnostics", 0700));
    ASSERT_TRUE(base::WriteFileAtomic(data_ + "/brellow.db", "the data of build 47"));
    ASSERT_TRUE(base::WriteFileAtomic(data_ + "/diagnostics/service.jsonl", "{}\n"));
    ASSERT_TRUE(base::MkdirAll(old_, 0700));
    ASSERT_TRUE(Program(old_ + "/vellastone-pot", ServiceScript(47, "ok", "old-pot")));
    ASSERT_TRUE(Program(old_ + "/vellastone-dashboard", DashboardScript(47, "old-dashboard")));
    port_ = std::to_string(testpeer::FreePort());
    url_ = "http://localhost:" + port_ + "/";
  }

  void TearDown() override {
    (void)CloseDashboard(data_);
    (void)StopService(data_);
    // Whatever a failed test left running of the stand-ins.
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos || std::stoi(pid) == ::getpid()) continue;
      if (Read(e.path().string() + "/cmdline").find(dir_.Path()) != std::string::npos) ::kill(std::stoi(pid), SIGKILL);
    }
  }

  static base::Status Program(const std::string& path, const std::string& script) {
    return base::WriteFileAtomic(path, script, {.mode = 0700});
  }
  // A program that runs a stand-in with its own options fixed; the stand-in records the command
  // line it was given in log.
  std::string Script(const std::string& peer, const std::string& options, const std::string& log) {
    return "#!/bin/sh\nVS_PEER_OPTIONS='" + options + " --args-log " + (dir_ / log) + "' exec " + testpeer::kPython +
           " " + testpeer::SourcePath("internal/appinstall/testdata/" + peer) + " \"$@\"\n";
  }
  std::string ServiceScript(int64_t build, const std::string& probe, const std::string& log) {
    return Script("service_peer.py", "--build " + std::to_string(build) + " --probe " + probe, log);
  }
  std::string DashboardScript(int64_t build, const std::string& log) {
    return Script("dashboard_peer.py", "--build " + std::to_string(build), log);
  }

  // A signed manifest of a release of that build with these programs.
  std::string Manifest(int64_t build, const std::vector<appupdate::testing::Entry>& files,
                       const std::function<void(Value&)>& edit = nullptr) {
    appupdate::testing::TestRelease r;
    r.build = build;
    r.files = files;
    const std::string archive = dir_ / "archive.zip";
    EXPECT_TRUE(base::WriteFileAtomic(archive, "an archive"));
    Value body = r.Body(archive);
    if (edit) edit(body);
    auto envelope = appupdate::testing::Sign(key_, appupdate::testing::BodyText(body), dir_.Path());
    EXPECT_TRUE(envelope) << envelope.error().Message();
    return envelope.value_or("");
  }

  // Stages release 48: its stand-in programs (the service answering its probe as told) and
  // release.json; returns the manifest.
  std::string Stage(const std::string& probe = "ok", const std::function<void(Value&)>& edit = nullptr,
                    int64_t service_build = 48) {
    const std::string release = appupdate::ReleaseDir(data_, 48);
    std::vector<appupdate::testing::Entry> files = {
        {.name = "vellastone-pot", .data = ServiceScript(service_build, probe, "new-pot"), .executable = true},
        {.name = "vellastone-dashboard", .data = DashboardScript(48, "new-dashboard"), .executable = true},
        {.name = "vellastone-engine-worker", .data = "#!/bin/sh\n", .executable = true},
        {.name = "vellastone-app-update", .data = "#!/bin/sh\n", .executable = true},
    };
    for (const auto& f : files) EXPECT_TRUE(Program(release + "/" + f.name, f.data));
    const std::string manifest = Manifest(48, files, edit);
    EXPECT_TRUE(appupdate::AtomicBytes(release + "/release.json", manifest));
    return manifest;
  }

  Plan NewPlan(bool running, bool disabled = false) {
    return Plan{.id = base::NewID(),
                .oldBuild = 47,
                .build = 48,
                .oldRoot = old_,
                .dashboardArgs = {"--data", data_, "--port", port_},
                .url = url_,
                .parentInstance = base::NewToken(),
                .parentPid = 1,
                .running = running,
                .disabled = disabled,
                .phase = "waiting"};
  }
  void Save(const Plan& plan) { ASSERT_TRUE(WritePlan(data_, plan)); }

  base::Status RunInstaller(bool recover = false) {
    return appinstall::Run(data_, recover, key_.trust, [this] { ++relaunched_; });
  }

  void StartOldService() {
    auto peer = testpeer::Start({old_ + "/vellastone-pot", "--data", data_});
    ASSERT_TRUE(peer) << peer.error().Message();
    service_ = std::move(*peer);
    ASSERT_TRUE(ServiceStatus(data_));
  }

  appupdate::Result Outcome() {
    appupdate::Result r;
    EXPECT_TRUE(appupdate::ReadJSON(data_ + "/app-updates/result.json", r));
    return r;
  }
  // The argument lists each start of a stand-in recorded, in order.
  std::vector<Args> Starts(const std::string& log) {
    std::vector<Args> starts;
    for (const auto& line : testpeer::ReadLines(dir_ / log)) starts.push_back(line.get<Args>());
    return starts;
  }
  int64_t ServiceBuild() {
    auto status = ServiceStatus(data_);
    return status ? status->at("build").get<int64_t>() : 0;
  }

  std::string old_, port_, url_;
  testpeer::Peer service_;
  int relaunched_ = 0;
};

TEST_F(InstallerTest, AnUpdateActivatesTheReleaseRestartsBothProgramsAndCleansUp) {
  // The active release before this update, and what earlier updates left.
  const std::string previous_manifest = Manifest(46, appupdate::testing::TestRelease::DefaultFiles());
  const std::string previous = "{\n  \"manifest\": " + previous_manifest + "\n}";
  ASSERT_TRUE(appupdate::AtomicBytes(data_ + "/app-updates/active.json", previous));
  for (const char* dir : {"releases/45", "releases/46", "backups/0123456789abcdef01234567"}) {
    ASSERT_TRUE(base::MkdirAll(data_ + "/app-updates/" + dir, 0700));
  }
  ASSERT_TRUE(base::WriteFileAtomic(data_ + "/app-updates/releases/notes.txt", "a file stays"));
  StartOldService();
  const std::string manifest = Stage();
  Plan plan = NewPlan(true);
  plan.previous.text = previous;
  Save(plan);

  ASSERT_TRUE(RunInstaller()) << Read(data_ + "/app-updates/install.log");

  const appupdate::Result r = Outcome();
  EXPECT_EQ(r.status, "updated");
  EXPECT_EQ(r.message, "Updated to 0.1.46. Configuration and data were retained.");
  EXPECT_EQ(r.build, 48);
  EXPECT_LT(base::Now().Sub(r.at), 60s);
  EXPECT_FALSE(appupdate::Pending(data_));
  const std::string active = Read(data_ + "/app-updates/active.json");
  auto raw = base::json::RawMember(active, "manifest");
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ(std::string(**raw), *base::json::Compact(manifest));
  EXPECT_FALSE(base::Exists(data_ + "/service.disabled"));

  // The probe opened a copy; then the new programs came up under the transaction's token.
  const auto pot = Starts("new-pot");
  ASSERT_EQ(pot.size(), 2u);
  EXPECT_EQ(pot[0], (Args{"--data", data_ + "/app-updates/probe-" + plan.id, "--update-check"}));
  EXPECT_EQ(pot[1], (Args{"--data", data_, "--update-token", plan.id}));
  EXPECT_EQ(Starts("new-dashboard"),
            (std::vector<Args>{{"--data", data_, "--port", port_, "--no-browser", "--update-token", plan.id}}));
  EXPECT_EQ(Starts("old-pot").size(), 1u) << "only the test started the old service";
  EXPECT_EQ(ServiceBuild(), 48);
  EXPECT_EQ(relaunched_, 1);

  EXPECT_EQ(Names(data_ + "/app-updates/releases"), (std::set<std::string>{"46", "48", "notes.txt"}));
  EXPECT_EQ(Names(data_ + "/app-updates/backups"), (std::set<std::string>{plan.id}));
  EXPECT_EQ(Read(data_ + "/app-updates/backups/" + plan.id + "/brellow.db"), "the data of build 47");
  EXPECT_FALSE(base::Exists(data_ + "/app-updates/probe-" + plan.id));
}

TEST_F(InstallerTest, AProbeThatFailsRollsBackToTheOldProgramsAndData) {
  StartOldService();
  Stage("fail");
  Save(NewPlan(true));

  ASSERT_TRUE(RunInstaller()) << "a rollback is a success";

  const appupdate::Result r = Outcome();
  EXPECT_EQ(r.status, "rolled-back");
  EXPECT_EQ(r.message,
            "Previous version restored. The new build could not open a copy of your data. Your working version was "
            "kept.");
  EXPECT_EQ(r.build, 48);
  EXPECT_FALSE(appupdate::Pending(data_));
  EXPECT_FALSE(base::Exists(data_ + "/app-updates/active.json"));
  EXPECT_FALSE(base::Exists(data_ + "/service.disabled"));
  EXPECT_EQ(Read(data_ + "/brellow.db"), "the data of build 47");
  EXPECT_EQ(Starts("old-pot"), (std::vector<Args>{{"--data", data_}, {"--data", data_}}));
  EXPECT_EQ(Starts("old-dashboard"),
            (std::vector<Args>{{"--data", data_, "--port", port_, "--no-browser"}}));
  EXPECT_TRUE(Starts("new-dashboard").empty());
  EXPECT_EQ(ServiceBuild(), 47);
  EXPECT_EQ(relaunched_, 1);
}

TEST_F(InstallerTest, AReleaseThatMayNotBeInstalledIsRefusedBeforeTheServiceStops) {
  const std::string app_folder = "Vellastone.app/Contents/MacOS/";
  struct Case {
    std::string name;
    std::function<void(Value&)> edit;
    std::string probe = "ok";
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"newer updater", [](Value& b) { b["release"]["minimumUpdater"] = 2; }, "ok", "incompatible staged release"},
      {"newer binding interface", [](Value& b) { b["release"]["bindingApi"] = 2; }, "ok",
       "incompatible staged release"},
      {"no binding interface", [](Value& b) { b["release"]["bindingApi"] = 0; }, "ok", "unsupported release manifest"},
      {"another build", [](Value& b) { b["release"]["build"] = 49; }, "ok", "incompatible staged release"},
      {"expired",
       [](Value& b) {
         b["publishedAt"] = "2020-01-01T00:00:00Z";
         b["expiresAt"] = "2020-01-20T00:00:00Z";
       },
       "ok", "release manifest has expired or is not yet valid"},
      {"other platform",
       [&](Value& b) {
         Value artifact = b["release"]["artifacts"]["linux-amd64"];
         Value files = Value::object();
         for (auto it = artifact["files"].begin(); it != artifact["files"].end(); ++it) files[app_folder + it.key()] = it.value();
         files[app_folder + "vellastone-window"] = artifact["files"]["vellastone-pot"];
         artifact["files"] = files;
         b["release"]["artifacts"] = {{"darwin-arm64", artifact}};
       },
       "ok", "release platform mismatch"},
      {"identity", nullptr, "build:47", "release build identity does not match the manifest"},
  };
  for (const auto& c : cases) {
    Stage(c.probe, c.edit);
    Save(NewPlan(false));
    ASSERT_TRUE(RunInstaller()) << c.name;
    EXPECT_EQ(Outcome().message, "Previous version restored. " + c.reason) << c.name;
    EXPECT_EQ(Outcome().status, "rolled-back") << c.name;
    if (c.probe == "ok") {
      EXPECT_FALSE(base::Exists(data_ + "/app-updates/backups")) << c.name << ": refused before the backup";
      EXPECT_TRUE(Starts("new-pot").empty()) << c.name;
    }
    EXPECT_EQ(Read(data_ + "/service.disabled"), "Stopped by user\n") << c.name;
    ASSERT_TRUE(CloseDashboard(data_)) << c.name;
  }

  // A program changed after it was staged.
  Stage();
  ASSERT_TRUE(Program(appupdate::ReleaseDir(data_, 48) + "/vellastone-pot", "#!/bin/sh\necho changed\n"));
  Save(NewPlan(false));
  ASSERT_TRUE(RunInstaller());
  EXPECT_EQ(Outcome().message, "Previous version restored. release file verification failed: vellastone-pot");
}

TEST_F(InstallerTest, ARecoveryWithoutBackupPutsBackTheActiveRecordOnly) {
  // Escapes and white space as the earlier record had them: the record comes back as it was.
  const std::string previous = R"({"manifest":{"signed":{"note":"caf\u00e9"},"keyId":"k"}})";
  ASSERT_TRUE(appupdate::AtomicBytes(data_ + "/app-updates/active.json", R"({"manifest":"the new one"})"));
  ASSERT_TRUE(base::WriteFileAtomic(data_ + "/brellow.db", "changed by nobody's backup"));
  Plan plan = NewPlan(false);
  plan.previous.text = previous;
  plan.phase = "stopping";
  Save(plan);

  ASSERT_TRUE(RunInstaller(/*recover=*/true));

  const appupdate::Result r = Outcome();
  EXPECT_EQ(r.status, "rolled-back");
  EXPECT_EQ(r.message, "Previous version restored. Recovered an interrupted application update.");
  EXPECT_EQ(r.build, 48);
  EXPECT_EQ(Read(data_ + "/app-updates/active.json"), previous);
  EXPECT_EQ(Read(data_ + "/brellow.db"), "changed by nobody's backup");
  EXPECT_EQ(Read(data_ + "/service.disabled"), "Stopped by user\n");
  EXPECT_TRUE(Starts("old-pot").empty());
  EXPECT_EQ(Starts("old-dashboard").size(), 1u);
  EXPECT_FALSE(appupdate::Pending(data_));
  EXPECT_EQ(relaunched_, 1);
}

TEST_F(InstallerTest, ARecoveryWithBackupRestoresTheDataOverWhatTheNewBuildLeft) {
  Plan plan = NewPlan(true);
  plan.snapshot = true;
  plan.phase = "activating";
  Save(plan);
  const std::string backup = data_ + "/app-updates/backups/" + plan.id;
  ASSERT_TRUE(CopyData(data_, backup));
  ASSERT_TRUE(base::MkdirAll(data_ + "/app-updates/probe-" + plan.id, 0700));
  ASSERT_TRUE(appupdate::AtomicBytes(data_ + "/app-updates/active.json", R"({"manifest":"the new one"})"));
  // What the new service made of the data meanwhile.
  ASSERT_TRUE(base::WriteFileAtomic(data_ + "/brellow.db", "migrated by build 48"));
  ASSERT_TRUE(base::WriteFileAtomic(data_ + "/brellow.db-wal", "wal of build 48"));
  ASSERT_TRUE(base::WriteFileAtomic(data_ + "/brellow.db-shm", "shm of build 48"));
  ASSERT_TRUE(base::WriteFileAtomic(data_ + "/decoy-identity-seed", "made by build 48"));
  ASSERT_TRUE(base::WriteFileAtomic(data_ + "/service.disabled", "Stopped from Vellastone\n"));

  ASSERT_TRUE(RunInstaller(/*recover=*/true));

  EXPECT_EQ(Read(data_ + "/brellow.db"), "the data of build 47");
  EXPECT_FALSE(base::Exists(data_ + "/brellow.db-wal"));
  EXPECT_FALSE(base::Exists(data_ + "/brellow.db-shm"));
  EXPECT_EQ(Read(data_ + "/decoy-identity-seed"), "made by build 48") << "files only in the data stay";
  EXPECT_EQ(Read(data_ + "/diagnostics/service.jsonl"), "{}\n");
  EXPECT_FALSE(base::Exists(data_ + "/app-updates/active.json"));
  EXPECT_FALSE(base::Exists(data_ + "/service.disabled")) << "the service ran before the update";
  EXPECT_FALSE(base::Exists(data_ + "/app-updates/probe-" + plan.id));
  EXPECT_EQ(Starts("old-pot"), (std::vector<Args>{{"--data", data_}}));
  EXPECT_EQ(ServiceBuild(), 47);

  // A backup without the database is not restored, and the transaction stays for another try.
  (void)CloseDashboard(data_);
  (void)StopService(data_);
  ASSERT_EQ(::unlink((backup + "/brellow.db").c_str()), 0);
  Save(plan);
  auto failed = RunInstaller(/*recover=*/true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("Recovery backup needs attention: ")) << failed.error().Message();
  EXPECT_TRUE(failed.error().NotFound());
  EXPECT_TRUE(appupdate::Pending(data_));
}

TEST_F(InstallerTest, AnUnusableTransactionIsRefusedWithoutARollback) {
  auto missing = RunInstaller();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().NotFound()) << missing.error().Message();

  const std::vector<std::function<void(Plan&)>> edits = {
      [](Plan& p) { p.oldRoot = "relative/old"; }, [](Plan& p) { p.build = 0; }, [](Plan& p) { p.id = ""; },
      [](Plan& p) { p.id = "../../../../etc/x"; }};
  for (const auto& edit : edits) {
    Plan plan = NewPlan(false);
    edit(plan);
    Save(plan);
    const std::string saved = Read(appinstall::Transaction(data_));
    auto refused = RunInstaller(/*recover=*/true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "invalid local update transaction");
    EXPECT_EQ(Read(appinstall::Transaction(data_)), saved);
  }
  EXPECT_FALSE(base::Exists(data_ + "/app-updates/result.json"));
  EXPECT_TRUE(Starts("old-dashboard").empty());

  Save(NewPlan(false));
  auto held = appupdate::Lock(data_ + "/app-updates/install.lock");
  ASSERT_TRUE(held);
  auto busy = RunInstaller();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "another update is already running");
}

TEST_F(InstallerTest, AServiceThatWasNotRunningStaysStopped) {
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "asked to stay stopped while it still ran" : "not running");
    if (running) StartOldService();
    Stage();
    // The user had stopped the service, which may still have been running then: the stop counts.
    Save(NewPlan(running, /*disabled=*/running));
    ASSERT_TRUE(RunInstaller());
    EXPECT_EQ(Outcome().status, "updated") << Outcome().message;
    EXPECT_EQ(Read(data_ + "/service.disabled"), "Stopped by user\n");
    EXPECT_FALSE(ServiceStatus(data_));
    EXPECT_EQ(Starts("new-pot").size(), 1u) << "the probe only";
    ASSERT_TRUE(CloseDashboard(data_));
    ::unlink((dir_ / "new-pot").c_str());
  }
  EXPECT_EQ(Starts("new-dashboard").size(), 2u);
}

TEST_F(InstallerTest, TheUpdateWaitsForTheDashboardThatPreparedIt) {
  Stage();
  Plan plan = NewPlan(false);
  Save(plan);
  auto parent = testpeer::Start({testpeer::kPython, testpeer::SourcePath("internal/appinstall/testdata/dashboard_peer.py"),
                                 "--port", port_, "--instance", plan.parentInstance});
  ASSERT_TRUE(parent);
  std::jthread leave([&] {
    std::this_thread::sleep_for(800ms);
    parent->Stop();
  });
  ASSERT_TRUE(RunInstaller());
  EXPECT_EQ(Outcome().status, "updated");
}

TEST_F(InstallerTest, ANewServiceThatDoesNotComeUpIsKilledAndRolledBack) {
  StartOldService();
  // It passes the probe but then reports another build.
  Stage("build:48", nullptr, 99);
  Save(NewPlan(true));
  ASSERT_TRUE(RunInstaller());
  EXPECT_EQ(Outcome().message, "Previous version restored. updated monitoring service did not pass its startup check");
  EXPECT_EQ(ServiceBuild(), 47);
  EXPECT_FALSE(base::Exists(data_ + "/app-updates/active.json"));
  EXPECT_TRUE(Starts("new-dashboard").empty());
}

TEST_F(InstallerTest, AFailedRollbackSaysWhatWasRestored) {
  // The old dashboard is gone from its folder.
  ASSERT_EQ(::unlink((old_ + "/vellastone-dashboard").c_str()), 0);
  Stage("fail");
  Save(NewPlan(false));
  auto failed = RunInstaller();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "Previous files restored; reopen Vellastone: start " + old_ +
                                          "/vellastone-dashboard: no such file or directory");
  EXPECT_EQ(Outcome().status, "rolled-back");
  EXPECT_FALSE(appupdate::Pending(data_)) << "nothing is left to recover";

  // The old service starts but is not the old build: the text names the previous service, not
  // the updated one.
  ASSERT_TRUE(Program(old_ + "/vellastone-dashboard", DashboardScript(47, "old-dashboard")));
  ASSERT_TRUE(Program(old_ + "/vellastone-pot", ServiceScript(46, "ok", "old-pot")));
  StartOldService();
  Save(NewPlan(true));
  failed = RunInstaller();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "Previous version was restored but monitoring needs attention: previous monitoring service did not pass "
            "its startup check");
}

}  // namespace
}  // namespace appinstall
