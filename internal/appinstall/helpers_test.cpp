#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "appinstall/installer_steps.h"
#include "appupdate/files.h"
#include "base/file.h"
#include "base/random.h"
#include "core/ipc/ipc.h"
#include "instance/instance.h"
#include "testpeer/testpeer.h"

namespace appinstall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Read(const std::string& path) { return base::ReadFileLimited(path, 1 << 24, "big").value_or("<none>"); }

mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class HelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_ / "data";
    ASSERT_TRUE(base::MkdirAll(data_ + "/app-updates", 0700));
  }

  // The stand-in dashboard, publishing its endpoint in the data directory unless told otherwise.
  testpeer::Peer Dashboard(std::vector<std::string> flags, bool publish = true) {
    std::vector<std::string> args = {testpeer::kPython,
                                     testpeer::SourcePath("internal/appinstall/testdata/dashboard_peer.py"), "--log",
                                     dir_ / "dashboard.log"};
    if (publish) args.insert(args.end(), {"--data", data_});
    args.insert(args.end(), flags.begin(), flags.end());
    auto peer = testpeer::Start(args);
    EXPECT_TRUE(peer) << peer.error().Message();
    return peer ? std::move(*peer) : testpeer::Peer();
  }
  static std::string URL(const testpeer::Peer& p) { return "http://localhost:" + std::to_string(p.Port()) + "/"; }

  testpeer::Peer Service(std::vector<std::string> flags) {
    std::vector<std::string> args = {testpeer::kPython,
                                     testpeer::SourcePath("internal/appinstall/testdata/service_peer.py"), "--data",
                                     data_};
    args.insert(args.end(), flags.begin(), flags.end());
    auto peer = testpeer::Start(args);
    EXPECT_TRUE(peer) << peer.error().Message();
    return peer ? std::move(*peer) : testpeer::Peer();
  }

  testpeer::TempDir dir_;
  std::string data_;
};

TEST(Excluded, LeavesOutLocksLogsMarkersSocketsAndUpdateRecords) {
  for (const char* name : {"service-owner.lock", "dashboard-owner.lock", "binding.sock", "service.sock",
                           "native-update.pending", "native-update.resume", "service.log", "service.log.1", "updates",
                           "app-updates", "service.disabled", "dashboard-endpoint.json", "agent-start.request"}) {
    EXPECT_TRUE(Excluded(name)) << name;
  }
  for (const char* name : {"brellow.db", "brellow.db-wal", "brellow.db-shm", "diagnostics", "service.log.2",
                           "native-update", "dashboard-launch.html", "ssh-key", "locks", "update"}) {
    EXPECT_FALSE(Excluded(name)) << name;
  }
}

TEST_F(HelpersTest, CopyDataCopiesTheTreeButTheExclusionsAtItsTop) {
  const std::string src = dir_ / "src";
  ASSERT_TRUE(base::MkdirAll(src + "/diagnostics/old", 0755));
  ASSERT_TRUE(base::MkdirAll(src + "/updates/cache", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(src + "/brellow.db", std::string(3 << 20, 'd'), {.mode = 0644}));
  ASSERT_TRUE(base::WriteFileAtomic(src + "/brellow.db-wal", "wal"));
  ASSERT_TRUE(base::WriteFileAtomic(src + "/service.log", "log"));
  ASSERT_TRUE(base::WriteFileAtomic(src + "/service.log.2", "older log"));
  ASSERT_TRUE(base::WriteFileAtomic(src + "/service-owner.lock", ""));
  ASSERT_TRUE(base::WriteFileAtomic(src + "/updates/cache/x", "x"));
  ASSERT_TRUE(base::WriteFileAtomic(src + "/diagnostics/old/service.log", "deep log"));
  ASSERT_EQ(::symlink("/etc/passwd", (src + "/stale.lock").c_str()), 0);
  // A socket other than the service's own is passed over.
  base::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = src + "/agent.sock";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const std::string dst = dir_ / "backups/one";
  ASSERT_TRUE(CopyData(src, dst));
  EXPECT_TRUE(Read(dst + "/brellow.db") == std::string(3 << 20, 'd'));
  EXPECT_EQ(Read(dst + "/brellow.db-wal"), "wal");
  EXPECT_EQ(Read(dst + "/service.log.2"), "older log");
  EXPECT_EQ(Read(dst + "/diagnostics/old/service.log"), "deep log") << "only the top level is tested";
  for (const char* gone : {"service.log", "service-owner.lock", "updates", "stale.lock", "agent.sock"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(dst + "/" + gone))) << gone;
  }
  EXPECT_EQ(Mode(dst), 0700u);
  EXPECT_EQ(Mode(dst + "/diagnostics/old"), 0700u);
  EXPECT_EQ(Mode(dst + "/brellow.db"), 0600u);

  // Copied back over a changed tree: what the copy holds is replaced, the rest stays.
  ASSERT_TRUE(base::WriteFileAtomic(src + "/brellow.db", "changed"));
  ASSERT_TRUE(base::WriteFileAtomic(src + "/new-file", "only here"));
  ASSERT_TRUE(CopyData(dst, src));
  EXPECT_TRUE(Read(src + "/brellow.db") == std::string(3 << 20, 'd'));
  EXPECT_EQ(Read(src + "/new-file"), "only here");
  EXPECT_EQ(Read(src + "/service.log"), "log");
}

TEST_F(HelpersTest, CopyDataRefusesToFollowALinkInTheData) {
  const std::string src = dir_ / "src";
  ASSERT_TRUE(base::MkdirAll(src + "/diagnostics/deep", 0700));
  ASSERT_EQ(::symlink("/etc", (src + "/diagnostics/deep/etc").c_str()), 0);
  auto copy = CopyData(src, dir_ / "dst");
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().Message(), "backup cannot follow data symlinks: diagnostics/deep/etc");

  // Nor does a restore write through a link that stands where the copy has a folder.
  const std::string restore = dir_ / "restore";
  ASSERT_TRUE(base::MkdirAll(dir_ / "elsewhere", 0700));
  ASSERT_TRUE(base::MkdirAll(restore, 0700));
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), (restore + "/diagnostics").c_str()), 0);
  ASSERT_EQ(::unlink((src + "/diagnostics/deep/etc").c_str()), 0);
  ASSERT_TRUE(base::WriteFileAtomic(src + "/diagnostics/deep/f", "f"));
  auto over = CopyData(src, restore);
  ASSERT_FALSE(over);
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

TEST_F(HelpersTest, CopyFileTakesOnlyRegularFiles) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  auto fifo = CopyFile(dir_ / "fifo", dir_ / "out");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), "data backup encountered a non-regular file");
  auto missing = CopyFile(dir_ / "none", dir_ / "out");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().NotFound());
}

TEST_F(HelpersTest, MarkerIsWrittenAndRemoved) {
  const std::string marker = data_ + "/service.disabled";
  ASSERT_TRUE(Marker(data_, true));
  EXPECT_EQ(Read(marker), "Stopped by user\n");
  EXPECT_EQ(Mode(marker), 0600u);
  ASSERT_TRUE(Marker(data_, false));
  EXPECT_FALSE(base::Exists(marker));
  EXPECT_TRUE(Marker(data_, false)) << "an absent marker is fine";
}

TEST_F(HelpersTest, StopServiceStopsThroughTheApiAndWaitsForTheSocket) {
  EXPECT_TRUE(StopService(data_)) << "nothing runs";

  auto refusing = Service({"--stop-status", "404"});
  auto refused = StopService(data_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "background service does not support clean update shutdown");
  EXPECT_TRUE(ServiceStatus(data_)) << "the service runs on";
  refusing.Stop();

  // The socket goes first; the service still holds its owner lock while it closes its database.
  auto service = Service({"--closing", "0.6"});
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(StopService(data_));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
  EXPECT_FALSE(base::Exists(data_ + "/service.sock"));
  EXPECT_TRUE(instance::Lock(data_ + "/service-owner.lock")) << "the service has gone";
  EXPECT_EQ(Read(data_ + "/service.disabled"), "Stopped from Vellastone\n");
}

TEST_F(HelpersTest, StopServiceRefusesASocketThatDoesNotAnswer) {
  auto ipc = core::ListenIPC(data_);
  ASSERT_TRUE(ipc) << ipc.error().Message();
  auto stuck = StopService(data_);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().Message(), "background service is not responding; retry after it stops");
}

TEST_F(HelpersTest, WaitServiceWaitsForTheBuild) {
  auto service = Service({"--build", "48"});
  EXPECT_TRUE(WaitService(data_, 48, "updated"));
  auto wrong = WaitService(data_, 49, "previous");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "previous monitoring service did not pass its startup check");
}

TEST_F(HelpersTest, WaitDashboardGoneWaitsForTheParentOnly) {
  EXPECT_TRUE(WaitDashboardGone("http://localhost:" + std::to_string(testpeer::FreePort()) + "/", std::string(64, 'a')));

  const std::string instance = base::NewToken();
  auto other = Dashboard({"--instance", base::NewToken()}, false);
  auto different = WaitDashboardGone(URL(other), instance);
  ASSERT_FALSE(different);
  EXPECT_EQ(different.error().Message(), "a different dashboard is using the update port");
  auto anonymous = Dashboard({"--instance", instance, "--answer-instance", "none"}, false);
  EXPECT_FALSE(WaitDashboardGone(URL(anonymous), instance)) << "no instance token is another dashboard";

  auto parent = Dashboard({"--instance", instance}, false);
  std::jthread leave([&] {
    std::this_thread::sleep_for(700ms);
    parent.Stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitDashboardGone(URL(parent), instance));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
}

TEST_F(HelpersTest, CloseDashboardClosesTheLiveOneAsItsUserWould) {
  EXPECT_TRUE(CloseDashboard(data_)) << "no live dashboard";

  auto dashboard = Dashboard({"--linger", "0.5"});
  ASSERT_TRUE(base::Exists(data_ + "/dashboard-endpoint.json"));
  ASSERT_TRUE(CloseDashboard(data_));
  EXPECT_FALSE(base::Exists(data_ + "/dashboard-endpoint.json"));
  const auto log = testpeer::ReadLines(dir_ / "dashboard.log");
  // The live check's health request, the session, the close, then health until it went.
  size_t session = 0;
  while (session < log.size() && log[session]["path"] != "/api/session") ++session;
  ASSERT_GE(session, 1u);
  ASSERT_GE(log.size(), session + 3) << "health until the dashboard went";
  EXPECT_EQ(log[session - 1]["path"], "/api/health");
  EXPECT_EQ(log[session + 1]["path"], "/api/close");
  const auto& headers = log[session + 1]["headers"];
  EXPECT_EQ(headers["Origin"], URL(dashboard).substr(0, URL(dashboard).size() - 1));
  EXPECT_EQ(headers["X-CSRF-Token"].get<std::string>().size(), 64u);
  EXPECT_EQ(headers["X-CSRF-Token"], headers["X-Vellastone-Session"]);
  EXPECT_TRUE(headers["Cookie"].get<std::string>().starts_with("oq_local_session="));
  EXPECT_EQ(log.back()["path"], "/api/health") << "it waited for the dashboard to go";
}

TEST_F(HelpersTest, CloseDashboardFailsWhenTheDashboardRefuses) {
  {
    auto dashboard = Dashboard({"--refuse-session"});
    auto closed = CloseDashboard(data_);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().Message(), "could not authorize closing the candidate dashboard");
  }
  auto dashboard = Dashboard({"--refuse-close"});
  auto closed = CloseDashboard(data_);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "could not close candidate dashboard");
}

TEST_F(HelpersTest, WaitDashboardWantsTheBuildFromALocalRequest) {
  auto dashboard = Dashboard({"--build", "48"}, false);
  EXPECT_TRUE(WaitDashboard(URL(dashboard), 48, "updated"));
  auto remote = Dashboard({"--build", "48", "--not-local"}, false);
  auto refused = WaitDashboard(URL(remote), 48, "updated");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "updated dashboard did not pass its startup check");
}

TEST_F(HelpersTest, StartAppendsTheProgramsOutputToTheInstallLog) {
  auto started = Start("/bin/sh", {"/bin/sh", "-c", "echo out; echo err >&2; read line; echo \"[$line]\""}, data_);
  ASSERT_TRUE(started) << started.error().Message();
  const std::string log = data_ + "/app-updates/install.log";
  EXPECT_TRUE(testpeer::WaitUntil([&] { return Read(log) == "out\nerr\n[]\n"; })) << Read(log);
  EXPECT_EQ(Mode(log), 0600u);

  auto sleeper = Start("/bin/sleep", {"/bin/sleep", "60"}, data_);
  ASSERT_TRUE(sleeper);
  sleeper->Kill();
  EXPECT_TRUE(testpeer::WaitUntil([&] { return ::kill(sleeper->Pid(), 0) != 0; })) << "killed and reaped";

  auto missing = Start(dir_ / "none", {"none"}, data_);
  ASSERT_FALSE(missing);
}

TEST_F(HelpersTest, RelaunchOpensTheLaunchPageInABrowserWindow) {
  const std::string bin = dir_ / "bin";
  ASSERT_TRUE(base::MkdirAll(bin, 0700));
  auto stand_in = [&](const std::string& name) {
    ASSERT_TRUE(base::WriteFileAtomic(bin + "/" + name, "#!/bin/sh\necho \"${0##*/} $*\" >> " +
                                                            (dir_ / "opened") + "\n",
                                      {.mode = 0700}));
  };
  const std::string page = "file://" + data_ + "/dashboard-launch.html";
  // Only the stand-ins are on the search path: a browser of the machine's own never opens.
  ::setenv("PATH", bin.c_str(), 1);
  stand_in("xdg-open");
  Relaunch(data_);
  EXPECT_TRUE(testpeer::WaitUntil([&] { return Read(dir_ / "opened") == "xdg-open " + page + "\n"; }))
      << Read(dir_ / "opened");

  stand_in("google-chrome");
  stand_in("microsoft-edge");
  Relaunch(data_);
  EXPECT_TRUE(testpeer::WaitUntil(
      [&] { return Read(dir_ / "opened") == "xdg-open " + page + "\ngoogle-chrome --app=" + page + "\n"; }))
      << Read(dir_ / "opened");
}

}  // namespace
}  // namespace appinstall
