// vellastone-app-update between two builds of the real programs, A (61) and B (62), made for this
// test and trusting its release key: the dashboard of A finds B on a loopback release server,
// stages it and hands over to the installer, which switches the data directory to B, or back to
// A when B fails its probe or the installer is killed on the way and a later start recovers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "appinstall/installer_steps.h"
#include "appupdate/bootstrap.h"
#include "appupdate/files.h"
#include "appupdate/manager.h"
#include "appupdate/testing.h"
#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/random.h"
#include "base/strings.h"
#include "desktop/endpoint.h"
#include "instance/instance.h"
#include "testpeer/testpeer.h"

namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

constexpr int64_t kA = 61;
constexpr int64_t kB = 62;

std::string Programs(const std::string& variant) { return std::string(VS_APP_UPDATE_DIR) + "/" + variant; }
std::string Read(const std::string& path) { return base::ReadFileLimited(path, 1 << 28, "big").value_or(""); }

// A loopback port below the range the kernel hands out (32768 and up), free a moment ago. The
// dashboard's port must stay free while the installer restarts the dashboard on it, and the
// tests that run beside this one take ports from that range all the time.
int PortBelowEphemeral() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint16_t pick = 0;
    base::RandomFill(&pick, sizeof pick);
    const int port = 20000 + pick % 12000;
    base::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return port;
  }
  return 0;
}

bool WaitFor(const std::function<bool()>& ready, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ready();
}

class AppUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vs-upd-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    data_ = root_ + "/data";
    ASSERT_TRUE(base::MkdirAll(data_ + "/notes", 0700));
    // The search path holds the few tools the programs run and a browser opener that records.
    bin_ = root_ + "/bin";
    ASSERT_TRUE(base::MkdirAll(bin_, 0700));
    for (const char* tool : {"ip", "sh", "cat"}) fs::create_symlink(base::LookPath(tool), bin_ + "/" + tool);
    ASSERT_TRUE(base::WriteFileAtomic(bin_ + "/xdg-open", "#!/bin/sh\necho \"$@\" >> " + root_ + "/opened\n",
                                      {.mode = 0700}));
    ASSERT_TRUE(server_.Start(root_));
    key_.pem = std::string(VS_APP_UPDATE_DIR) + "/key/release-key.pem";
    // The user's own data, which every outcome must keep as it is.
    notes_ = base::NewToken() + std::string(1 << 16, 'n');
    ASSERT_TRUE(base::WriteFileAtomic(data_ + "/notes/user.bin", notes_));
  }

  void TearDown() override {
    EndPrograms();
    // A program that escaped both marks would still hold its data directory.
    for (const char* lock : {"service-owner.lock", "dashboard-owner.lock"}) {
      const std::string path = data_ + "/" + lock;
      EXPECT_TRUE(WaitFor([&] { return !base::Exists(path) || instance::Lock(path).has_value(); }, 5s))
          << lock << " is still held after the test";
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The processes of this test's programs, but for this one: what the test started and what they
  // started in turn, sessions of their own and those of an installer killed midway included. Each
  // names the data directory on its command line or carries the test's search path in its
  // environment.
  std::vector<pid_t> Running() {
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      if (pid == ::getpid()) continue;
      const std::string proc = e.path().string();
      if (Read(proc + "/cmdline").find(root_) != std::string::npos ||
          Read(proc + "/environ").find(root_) != std::string::npos) {
        found.push_back(pid);
      }
    }
    return found;
  }
  // Kills them until none is left: a program that was still starting one while a pass went by
  // (a dashboard its service, an installer the service it restores) leaves it to the next pass.
  void EndPrograms() {
    for (int pass = 0; pass < 200; ++pass) {
      const std::vector<pid_t> found = Running();
      if (found.empty()) return;
      for (pid_t pid : found) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the programs of the test did not end: " << Running().size() << " left";
  }

  std::vector<std::string> Environment(int die_at) {
    std::vector<std::string> env = {"PATH=" + bin_,
                                    "HOME=" + root_,
                                    "DISPLAY=:0",
                                    "VELLASTONE_DISABLE_UPDATE_CHECKS=1",
                                    "VELLASTONE_UPDATE_SERVER=" + server_.Base(),
                                    "VELLASTONE_CA_FILE=" + server_.CAFile()};
    if (die_at > 0) env.push_back("VS_TEST_INSTALLER_DIE_AT=" + std::to_string(die_at));
    return env;
  }

  // Publishes B: its programs as built, or with a service that fails its probe after wrecking the
  // live data (the way a faulty new build could), keeping what it was shown of the data.
  void Publish(bool broken) {
    appupdate::testing::TestRelease r;
    r.version = "0.1.62";
    r.build = kB;
    r.archivePath = "releases/vellastone-0.1.62-linux-amd64.zip";
    r.files.clear();
    for (const char* program :
         {"vellastone-pot", "vellastone-dashboard", "vellastone-app-update", "vellastone-engine-worker"}) {
      r.files.push_back({.name = program, .data = Read(Programs("b") + "/" + program), .executable = true});
      ASSERT_GT(r.files.back().data.size(), 0u) << program;
    }
    if (broken) {
      r.files[0].data = "#!/bin/sh\n[ \"$3\" = --update-check ] || exit 1\ncat \"$2/brellow.db\" > " + root_ +
                        "/probe-saw.db\necho wrecked > " + data_ + "/brellow.db\nexit 1\n";
    }
    auto published = server_.Publish(r, key_, root_);
    ASSERT_TRUE(published) << published.error().Message();
  }

  // Starts a program of A with the test's environment and its output in a file.
  std::optional<base::Child> StartA(const std::string& program, std::vector<std::string> args, int die_at,
                                    const std::string& out) {
    base::SpawnOptions o;
    o.path = Programs("a") + "/" + program;
    o.args = {o.path, "--data", data_};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = Environment(die_at);
    o.out = {.mode = base::SpawnOptions::Stdio::kAppendFile, .path = root_ + "/" + out};
    o.err = {.mode = base::SpawnOptions::Stdio::kAppendFile, .path = root_ + "/" + out};
    auto c = base::Spawn(o);
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return std::nullopt;
    return std::move(*c);
  }

  // curl against the service's socket or a dashboard, with the test's cookie jar.
  std::pair<int, json::Value> Curl(std::vector<std::string> args) {
    std::vector<std::string> cmd = {"curl", "-s", "--max-time", "10", "-b", root_ + "/cookies", "-c",
                                    root_ + "/cookies", "-w", "\n%{http_code}"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    auto r = base::RunCommand(cmd, 20s, 1 << 20);
    if (!r) return {0, json::Value()};
    const size_t nl = r->out.rfind('\n');
    auto body = json::Parse(r->out.substr(0, nl == std::string::npos ? 0 : nl));
    return {std::atoi(r->out.c_str() + (nl == std::string::npos ? 0 : nl + 1)), body ? *body : json::Value()};
  }
  // The build the service reports, 0 when it does not answer.
  int64_t ServiceBuild() {
    auto [status, body] = Curl({"--unix-socket", data_ + "/service.sock", "http://service/api/v1/status"});
    return status == 200 && body.is_object() ? body.value("build", int64_t{0}) : 0;
  }
  // The build the live dashboard of the data directory reports, 0 when there is none.
  int64_t DashboardBuild() {
    const std::string url = desktop::ExistingURL(data_);
    if (url.empty()) return 0;
    auto [status, body] = Curl({url + "api/health"});
    return status == 200 && body.is_object() && body.value("local", false) ? body.value("build", int64_t{0}) : 0;
  }
  std::string SQL(const std::string& query) {
    auto r = base::RunCommand({"sqlite3", "-cmd", ".timeout 5000", data_ + "/brellow.db", query}, 20s, 1 << 20);
    return r && r->status.Success() ? std::string(base::TrimSpace(r->out)) : "<failed>";
  }
  bool InstallerIdle() {
    auto lock = appupdate::Lock(data_ + "/app-updates/install.lock");
    return lock.has_value();
  }
  std::string Log() { return Read(data_ + "/app-updates/install.log"); }
  // The steps the installers announced so far.
  int Announced() {
    int n = 0;
    for (const auto& line : base::Split(Log(), '\n')) n += line.starts_with("vellastone-app-update: ") ? 1 : 0;
    return n;
  }

  // A's dashboard with the service it starts, some data of the user's in the database, and the
  // update to B chosen in the dashboard as its user would.
  void StartUpdate(int die_at) {
    const int port = PortBelowEphemeral();
    ASSERT_NE(port, 0);
    dashboard_ = StartA("vellastone-dashboard", {"--no-browser", "--port", std::to_string(port)}, die_at,
                        "dashboard-a.out");
    ASSERT_TRUE(dashboard_);
    ASSERT_TRUE(WaitFor([&] { return ServiceBuild() == kA && DashboardBuild() == kA; }, 30s)) << Read(root_ + "/dashboard-a.out");
    marker_ = base::NewToken();
    ASSERT_EQ(SQL("CREATE TABLE user_marker(v TEXT); INSERT INTO user_marker VALUES('" + marker_ + "');"), "");

    const std::string url = desktop::ExistingURL(data_);
    desktop::Endpoint endpoint;
    ASSERT_TRUE(json::Decode(Read(data_ + "/dashboard-endpoint.json"), endpoint, /*strict=*/false));
    auto [granted, session] = Curl({"-H", "X-Vellastone-Launch: " + endpoint.bootstrap, url + "api/session"});
    ASSERT_EQ(granted, 200);
    const std::string csrf = session.value("csrf", "");
    const std::vector<std::string> local = {"-H", "X-Vellastone-Session: " + csrf, "-H", "X-CSRF-Token: " + csrf,
                                            "-H", "Origin: " + url.substr(0, url.size() - 1)};
    auto post = [&](const std::string& path, const std::string& body) {
      std::vector<std::string> args = local;
      args.insert(args.end(), {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body, url + path});
      return Curl(args);
    };
    ASSERT_EQ(post("api/application-update/check", "{}").first, 202);
    json::Value state;
    ASSERT_TRUE(WaitFor(
        [&] {
          std::vector<std::string> args = local;
          args.push_back(url + "api/application-update");
          state = Curl(args).second;
          return state.is_object() && state.contains("available") && state.value("phase", "") != "checking";
        },
        20s))
        << json::Write(state);
    ASSERT_EQ(state["available"].value("build", int64_t{0}), kB) << json::Write(state);
    auto [accepted, reply] = post("api/application-update/install", R"({"build":62})");
    ASSERT_EQ(accepted, 202) << json::Write(reply);
    // The dashboard hands over and ends.
    auto ended = dashboard_->WaitFor(60s);
    ASSERT_TRUE(ended && *ended) << "the dashboard did not hand over";
    EXPECT_TRUE((*ended)->Success());
  }

  // Waits for the installer to finish, or to die at its announced step.
  void WaitForInstaller(int die_at) {
    if (die_at > 0) {
      ASSERT_TRUE(WaitFor([&] { return Announced() >= die_at && InstallerIdle(); }, 120s)) << Log();
      return;
    }
    ASSERT_TRUE(WaitFor([&] { return base::Exists(root_ + "/opened") && InstallerIdle(); }, 120s)) << Log();
  }

  // Starts A's dashboard again the way the user would, as after a crash or a restart.
  void StartAgain() {
    // An unfinished transaction younger than 30 s holds a start back; this one is older.
    const std::string transaction = data_ + "/app-updates/transaction.json";
    if (base::Exists(transaction)) {
      const timespec old = {::time(nullptr) - 120, 0};
      const timespec times[2] = {old, old};
      ASSERT_EQ(::utimensat(AT_FDCWD, transaction.c_str(), times, 0), 0);
    }
    again_ = StartA("vellastone-dashboard", {"--no-browser"}, 0, "dashboard-again.out");
    ASSERT_TRUE(again_);
  }

  // The build both programs run, once they agree; 0 when they never do.
  int64_t Settled() {
    int64_t seen = 0;
    WaitFor(
        [&] {
          const int64_t service = ServiceBuild();
          seen = service != 0 && service == DashboardBuild() && InstallerIdle() &&
                         !appupdate::Pending(data_)
                     ? service
                     : 0;
          return seen != 0;
        },
        90s);
    return seen;
  }

  appupdate::Result Outcome() {
    appupdate::Result r;
    EXPECT_TRUE(appupdate::ReadJSON(data_ + "/app-updates/result.json", r));
    return r;
  }
  void ExpectDataKept() {
    EXPECT_EQ(Read(data_ + "/notes/user.bin"), notes_);
    EXPECT_EQ(SQL("SELECT v FROM user_marker"), marker_);
  }

  std::string root_, data_, bin_, notes_, marker_;
  appupdate::testing::ReleaseServer server_;
  appupdate::testing::Key key_;
  std::optional<base::Child> dashboard_, again_;
};

TEST_F(AppUpdate, FromAToB) {
  ASSERT_NO_FATAL_FAILURE(Publish(false));
  ASSERT_NO_FATAL_FAILURE(StartUpdate(0));
  ASSERT_NO_FATAL_FAILURE(WaitForInstaller(0));

  EXPECT_EQ(Settled(), kB) << Log();
  const appupdate::Result r = Outcome();
  EXPECT_EQ(r.status, "updated");
  EXPECT_EQ(r.message, "Updated to 0.1.62. Configuration and data were retained.");
  EXPECT_EQ(r.build, kB);
  ExpectDataKept();
  EXPECT_EQ(Read(root_ + "/opened"), "file://" + data_ + "/dashboard-launch.html\n");
  // The new programs run from the release, which is the active one now.
  EXPECT_FALSE(base::Exists(data_ + "/service.disabled"));
  EXPECT_TRUE(base::Exists(data_ + "/app-updates/releases/62/vellastone-pot"));
  EXPECT_TRUE(base::Exists(data_ + "/app-updates/active.json"));
  EXPECT_FALSE(base::Exists(data_ + "/app-updates/transaction.json"));
}

TEST_F(AppUpdate, ABWhoseProbeFailsIsRolledBack) {
  ASSERT_NO_FATAL_FAILURE(Publish(true));
  ASSERT_NO_FATAL_FAILURE(StartUpdate(0));
  ASSERT_NO_FATAL_FAILURE(WaitForInstaller(0));

  EXPECT_EQ(Settled(), kA) << Log();
  const appupdate::Result r = Outcome();
  EXPECT_EQ(r.status, "rolled-back");
  EXPECT_EQ(r.message,
            "Previous version restored. The new build could not open a copy of your data. Your working version was "
            "kept.");
  // The database is back as the probe was shown it, byte for byte, over what B made of it.
  const std::string saw = Read(root_ + "/probe-saw.db");
  ASSERT_GT(saw.size(), 0u);
  EXPECT_EQ(Read(data_ + "/brellow.db"), saw);
  ExpectDataKept();
  EXPECT_FALSE(base::Exists(data_ + "/app-updates/active.json"));
}

// The installer killed as it announces its n-th step (those of an update to a B that works, or
// of one whose probe fails and is rolled back), then A started again.
struct Kill {
  bool broken;
  int step;
  int64_t outcome;
};

class AppUpdateKilled : public AppUpdate, public ::testing::WithParamInterface<Kill> {};

TEST_P(AppUpdateKilled, ThenAStartRecoversAOrCompletesB) {
  const Kill k = GetParam();
  ASSERT_NO_FATAL_FAILURE(Publish(k.broken));
  ASSERT_NO_FATAL_FAILURE(StartUpdate(k.step));
  ASSERT_NO_FATAL_FAILURE(WaitForInstaller(k.step));
  ASSERT_NO_FATAL_FAILURE(StartAgain());

  EXPECT_EQ(Settled(), k.outcome) << Log() << Read(root_ + "/dashboard-again.out");
  ExpectDataKept();
  EXPECT_FALSE(appupdate::Pending(data_));
  const appupdate::Result r = Outcome();
  EXPECT_EQ(r.status, k.outcome == kB ? "updated" : "rolled-back") << r.message;
}

// The steps of an update: 1 waiting for the old dashboard, 2 verifying, 3 stopping the service,
// 4 backing up, 5 the probe, 6 activating, 7 the new service, 8 the new dashboard, 9 the result,
// 10 clean-up, 11 the browser. Of a failed probe's rollback: 6 closing the dashboard, 7 stopping
// the service, 8 restoring the data, 9 the previous release, 10 the old service, 11 the old
// dashboard, 12 the browser.
INSTANTIATE_TEST_SUITE_P(Steps, AppUpdateKilled,
                         ::testing::Values(Kill{false, 1, kA}, Kill{false, 2, kA}, Kill{false, 3, kA},
                                           Kill{false, 4, kA}, Kill{false, 5, kA}, Kill{false, 6, kA},
                                           Kill{false, 7, kA}, Kill{false, 8, kA}, Kill{false, 9, kA},
                                           Kill{false, 10, kB}, Kill{false, 11, kB}, Kill{true, 6, kA},
                                           Kill{true, 7, kA}, Kill{true, 8, kA}, Kill{true, 9, kA},
                                           Kill{true, 10, kA}, Kill{true, 11, kA}, Kill{true, 12, kA}),
                         [](const ::testing::TestParamInfo<Kill>& info) {
                           return std::string(info.param.broken ? "Rollback" : "Update") + "Step" +
                                  std::to_string(info.param.step);
                         });

}  // namespace
