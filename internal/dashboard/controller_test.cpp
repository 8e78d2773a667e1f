#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/build.h"
#include "base/file.h"
#include "core/ipc/ipc.h"
#include "dashboard/dashboard.h"
#include "dashboard/testing.h"
#include "instance/instance.h"

namespace dashboard {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;

json::Value Status(json::Value members) {
  json::Value v = json::Value::object();
  for (auto& [k, m] : members.items()) v[k] = m;
  return v;
}

TEST(RuntimeCompatibility, BuildAPIAndProfile) {
  testing::TempDir dir;
  const std::string mine = core::ProfileIdentity(dir.Path());
  struct Case {
    json::Value status;
    std::string error;
  } cases[] = {
      {Status({{"build", 47}, {"apiVersion", 1}, {"profileIdentity", mine}}), ""},
      {Status({{"build", 0}}), ""},
      {Status(json::Value::object()), ""},
      {Status({{"build", "47x"}}), ""},
      {Status({{"build", 46}}),
       "The monitoring service is build 46; this app is build 47. Quit older app windows, then use Repair connection"},
      {Status({{"build", 48}}),
       "The monitoring service is build 48; this app is build 47. Quit older app windows, then use Repair connection"},
      {Status({{"apiVersion", 2}}), "The monitoring API is incompatible with this app; install matching components"},
      {Status({{"apiVersion", -1}}), ""},
      {Status({{"apiVersion", 0}}), ""},
      {Status({{"profileIdentity", ""}}), ""},
      {Status({{"profileIdentity", std::string(64, 'a')}}),
       "The monitoring service belongs to a different profile; restart the installed application"},
  };
  for (const auto& c : cases) {
    const auto r = RuntimeCompatibility(c.status, dir.Path());
    EXPECT_EQ(r ? "" : r.error().Message(), c.error) << json::Write(c.status);
  }
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = New(dir_.Path(), EmbeddedAssets(), false); }
  void TearDown() override {
    stopper_ = std::jthread();
    server_.reset();
    service_.reset();
    if (mounted_) ::umount2(dir_.Path().c_str(), MNT_DETACH);
  }

  // The data folder on a small disk of this test's own mount namespace.
  void SmallDisk() {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << base::SysText(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << base::SysText(errno);
    ASSERT_EQ(::mount("tmpfs", dir_.Path().c_str(), "tmpfs", 0, "size=4m,mode=0700"), 0) << base::SysText(errno);
    mounted_ = true;
  }
  // Takes that disk to its last byte with the file "filler".
  void FillDisk() {
    base::Fd filler(::open((dir_.Path() + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const std::string page(4096, 'x');
    while (::write(filler.get(), page.data(), page.size()) > 0) {
    }
  }

  // A stand-in for the service program: a shell script.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir_.Path() + "/" + name;
    EXPECT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\n" + body + "\n"));
    ::chmod(path.c_str(), 0700);
    return path;
  }
  Controller& With(const std::string& executable) {
    controller_ = std::make_unique<Controller>(*server_, executable);
    return *controller_;
  }
  // The stand-in service answering with the build; its stop route ends it, after exit_after,
  // when stoppable.
  void Serve(int64_t build, bool stoppable = true, std::chrono::milliseconds exit_after = 50ms) {
    stopper_ = std::jthread();
    service_ = std::make_unique<testing::FakeService>(dir_.Path());
    service_->Status([this, build] {
      json::Value st = Status({{"build", build}, {"apiVersion", 1}, {"started", started_.Format()}});
      if (held_ > 0) {
        st["eventStorage"] = {{"error", storageError_}, {"held", held_.load()}, {"lost", lost_.load()}, {"logHeld", logHeld_.load()}};
      }
      return st;
    });
    if (stoppable) {
      service_->Handle("POST /api/v1/runtime/stop", [this, exit_after](httpserver::Request&, httpserver::Response& res) -> asio::awaitable<void> {
        ++stops_;
        res.SetStatus(202);
        stopper_ = std::jthread([this, exit_after] {
          std::this_thread::sleep_for(exit_after);
          service_->Stop();
        });
        co_return;
      });
    }
    service_->Start();
  }
  std::string Marker() const { return dir_.Path() + "/service.disabled"; }
  bool Exists(const std::string& path) const { return base::Exists(path); }
  std::string Diagnostics() const {
    return base::ReadFileLimited(dir_.Path() + "/diagnostics/dashboard.jsonl", 1 << 20, "x").value_or("");
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::FakeService> service_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Controller> controller_;
  std::atomic<int> stops_{0};
  std::atomic<int64_t> held_{0};  // the events the stand-in holds in memory
  std::atomic<int64_t> lost_{0};  // and those it lost before
  const base::Time started_ = base::Time::Parse("2026-12-20T08:30:00Z").value();
  // Why it holds them: a full disk, none (on their way to the database), or a reader of its log.
  std::string storageError_ = "database or disk is full";
  std::atomic<bool> logHeld_{false};
  std::jthread stopper_;
  bool mounted_ = false;
};

TEST_F(ControllerTest, StateOfTheService) {
  Controller& c = With(dir_.Path() + "/none");
  RuntimeState st = c.State();
  EXPECT_EQ(json::Encode(st), R"({"running":false,"stoppedByUser":false,"busy":false,"state":"unavailable"})");

  ASSERT_TRUE(base::WriteFileAtomic(Marker(), "Stopped by user\n"));
  st = c.State();
  EXPECT_EQ(st.state, "stopped");
  EXPECT_TRUE(st.stoppedByUser);
  ::unlink(Marker().c_str());

  // A socket that accepts but never answers.
  {
    auto silent = core::ListenIPC(dir_.Path());
    ASSERT_TRUE(silent);
    st = c.State();
    EXPECT_EQ(st.state, "unresponsive");
    EXPECT_EQ(st.detail, "The service is present but is not responding. Try Repair connection.");
  }

  Serve(48);
  st = c.State();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.state, "incompatible");
  EXPECT_EQ(st.detail,
            "The monitoring service is build 48; this app is build 47. Quit older app windows, then use Repair connection");
}

TEST_F(ControllerTest, AutoStartLeavesCurrentAndNewerServicesAlone) {
  const std::string never = Script("never", "echo started >> \"$0.ran\"");
  for (int64_t build : {0LL, base::kBuild, base::kBuild + 1}) {
    Serve(build);
    With(never).AutoStart();
    EXPECT_EQ(stops_, 0) << build;
    service_->Stop();
  }
  EXPECT_FALSE(Exists(never + ".ran"));
  // A stopped service stays stopped.
  ASSERT_TRUE(base::WriteFileAtomic(Marker(), "Stopped from Vellastone\n"));
  With(never).AutoStart();
  EXPECT_FALSE(Exists(never + ".ran"));
}

TEST_F(ControllerTest, AutoStartRestartsAnOlderBuild) {
  const std::string fails = Script("fails", "echo \"service output $*\"; echo 'service error' >&2; exit 3");
  Serve(base::kBuild - 1);
  Controller& c = With(fails);
  c.AutoStart();
  EXPECT_EQ(stops_, 1);
  const RuntimeState st = c.State();
  EXPECT_EQ(st.detail,
            "Monitoring could not start. Open Support to review the debug logs or report a bug. The service reported: "
            "service error.");
  EXPECT_EQ(st.state, "unavailable");
  // The restart failed, so the marker its stop wrote is gone again.
  EXPECT_FALSE(Exists(Marker()));
  const auto log = base::ReadFileLimited(dir_.Path() + "/service.log", 4096, "x");
  ASSERT_TRUE(log);
  EXPECT_EQ(*log, "service output --data " + dir_.Path() + "\nservice error\n");
  struct stat info {};
  ASSERT_EQ(::stat((dir_.Path() + "/service.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string diag = Diagnostics();
  EXPECT_NE(diag.find("\"service.restart\""), std::string::npos) << diag;
  EXPECT_NE(diag.find("\"service.action_failed\""), std::string::npos) << diag;
}

TEST_F(ControllerTest, AFailedRepairRemovesOnlyItsOwnMarker) {
  // A service of a build without the stop route: the stop step fails.
  Serve(base::kBuild, /*stoppable=*/false);
  Controller& c = With(Script("fails", "exit 1"));
  for (const char* action : {"repair", "restart"}) {
    EXPECT_EQ(c.Action(action).error().Message(),
              "This service needs an application update before it can be stopped here");
    EXPECT_FALSE(Exists(Marker())) << action;
    ASSERT_TRUE(base::WriteFileAtomic(Marker(), "Stopped by user\n"));
    EXPECT_FALSE(c.Action(action)) << action;
    EXPECT_TRUE(Exists(Marker())) << action;
    ::unlink(Marker().c_str());
  }
}

TEST_F(ControllerTest, StartFailures) {
  Controller& missing = With(dir_.Path() + "/no-such-program");
  ASSERT_TRUE(base::WriteFileAtomic(Marker(), "Stopped from Vellastone\n"));
  const auto r = missing.Action("start");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Monitoring could not start. Repair or reinstall Vellastone, then try again.");
  // A start the user asked for clears the stop marker first.
  EXPECT_FALSE(Exists(Marker()));
  EXPECT_EQ(missing.Action("launch").error().Message(), "unknown service action");

  // Another program holds lifecycle.lock.
  auto held = instance::Lock(dir_.Path() + "/lifecycle.lock");
  ASSERT_TRUE(held);
  EXPECT_EQ(missing.Action("start").error().Message(),
            "another Vellastone instance owns this profile");
}

TEST_F(ControllerTest, AServiceThatRefusesToStartSaysWhy) {
  const std::string sentence = "Monitoring could not start. Open Support to review the debug logs or report a bug.";
  struct Case {
    std::string script;
    std::string detail;
  } cases[] = {
      {"echo 'local API directory must be private and owned by the current user' >&2; exit 1",
       sentence + " The service reported: local API directory must be private and owned by the current user. Make " +
           dir_.Path() + " private to your account (chmod 700 '" + dir_.Path() + "'), then start monitoring again."},
      // The last line it wrote, with its control characters made blanks and cut to 300 bytes.
      {"printf 'Loading\\nbad\\033[1m database.\\n\\n'; exit 2", sentence + " The service reported: bad [1m database."},
      {"printf '%0400d\\n' 0 >&2; exit 1", sentence + " The service reported: " + std::string(300, '0') + "."},
      // An earlier run's words are not this run's reason; a service that ends well gives none.
      {"exit 1", sentence},
      {"echo 'Vellastone monitoring service is running.'; exit 0", sentence},
      {"echo 'about to fail'; kill -9 $$", sentence},
  };
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Path() + "/service.log", "an earlier run said this\n"));
  for (const auto& c : cases) {
    Controller& ctl = With(Script("refuses", c.script));
    const auto r = ctl.Action("start");
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(r.error().Message(), c.detail) << c.script;
    EXPECT_EQ(ctl.State().detail, c.detail) << c.script;
  }
}

// A start that fails for want of room says which disk to free, whether the service's own words
// reached its log or, the disk being full, could not.
TEST_F(ControllerTest, AStartOnAFullDiskSaysWhichDiskToFree) {
  const std::string refusal =
      "the disk that holds the data folder " + dir_.Path() + " is full: free some space on it and start again";
  Controller& said = With(Script("full", "echo '" + refusal + "' >&2; exit 1"));
  EXPECT_EQ(said.Action("start").error().Message(), "Monitoring could not start: " + refusal + ".");

  // The data folder on a disk of this test's own, filled to its last byte; the stand-in lies
  // elsewhere.
  testing::TempDir bin;
  const std::string silent = bin.Path() + "/silent";
  ASSERT_TRUE(base::WriteFileAtomic(silent, "#!/bin/sh\nexit 1\n"));
  ::chmod(silent.c_str(), 0700);
  SmallDisk();
  if (HasFatalFailure()) return;
  Controller& quiet = With(silent);
  EXPECT_EQ(quiet.Action("start").error().Message(),
            "Monitoring could not start. Open Support to review the debug logs or report a bug.")
      << "a disk with room is not the reason";
  FillDisk();
  EXPECT_EQ(quiet.Action("start").error().Message(), "Monitoring could not start: " + refusal + ".");
}

TEST_F(ControllerTest, AServiceThatNeverAnswers) {
  Controller& c = With(Script("silent", "trap '' INT\nexec sleep 60"));
  std::jthread first([&] {
    const auto r = c.Action("start");
    EXPECT_EQ(r ? "" : r.error().Message(),
              "Monitoring did not become ready. Open Support to review the debug logs or report a bug.");
  });
  std::this_thread::sleep_for(500ms);
  // A second action is refused at once while the first runs.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(c.Action("stop").error().Message(), "A service action is already in progress. Please wait");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  const RuntimeState busy = c.State();
  EXPECT_TRUE(busy.busy);
  EXPECT_EQ(busy.state, "starting");
  EXPECT_EQ(busy.detail, "Connecting to the monitoring service…");
  first.join();
  EXPECT_EQ(c.State().detail, "Monitoring did not become ready. Open Support to review the debug logs or report a bug.");

  EXPECT_EQ(c.Action("start").error().Message(), "The service is still starting. Wait a moment or use Repair connection");
  // The stand-in ignores SIGINT; stop ends it with SIGKILL.
  EXPECT_TRUE(c.Action("stop"));
  EXPECT_EQ(*base::ReadFileLimited(Marker(), 100, "x"), "Stopped from Vellastone\n");
  EXPECT_EQ(c.State().state, "stopped");
}

TEST_F(ControllerTest, AFailedStopNeverMarksARunningServiceStopped) {
  Serve(base::kBuild, /*stoppable=*/false);
  Controller& c = With(Script("unused", "exit 1"));
  auto r = c.Action("stop");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "This service needs an application update before it can be stopped here");
  EXPECT_FALSE(Exists(Marker()));
  EXPECT_EQ(c.State().state, "ready");
  EXPECT_EQ(c.State().detail, "");

  // A marker that was there before stays.
  ASSERT_TRUE(base::WriteFileAtomic(Marker(), "Stopped by user\n"));
  EXPECT_FALSE(c.Action("stop"));
  EXPECT_TRUE(Exists(Marker()));
  ::unlink(Marker().c_str());

  // Nor does an unresponsive service of another copy, which the stop never reached.
  service_->Stop();
  auto silent = core::ListenIPC(dir_.Path());
  ASSERT_TRUE(silent);
  r = c.Action("stop");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("Another copy of Vellastone owns an unresponsive service.")) << r.error().Message();
  EXPECT_FALSE(Exists(Marker()));
}

TEST_F(ControllerTest, AStopTheServiceAcceptedIsNeverUndone) {
  // The service takes the stop but is still there when the dashboard stops waiting.
  Serve(base::kBuild, /*stoppable=*/true, /*exit_after=*/13s);
  Controller& c = With(Script("ran", "touch \"$0.ran\""));
  const auto r = c.Action("stop");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Monitoring is still shutting down. Wait a moment, then try again.");
  EXPECT_EQ(stops_, 1);
  EXPECT_TRUE(Exists(Marker()));
  // Once it has gone, nothing starts it again.
  stopper_ = std::jthread();
  c.AutoStart();
  EXPECT_FALSE(Exists(dir_.Path() + "/ran.ran"));
  const RuntimeState st = c.State();
  EXPECT_EQ(st.state, "stopped");
  EXPECT_TRUE(st.stoppedByUser);
}

TEST_F(ControllerTest, StopWaitsForTheServiceToGo) {
  Serve(base::kBuild);
  Controller& c = With(Script("unused", "exit 1"));
  EXPECT_TRUE(c.Action("stop"));
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(*base::ReadFileLimited(Marker(), 100, "x"), "Stopped from Vellastone\n");
  EXPECT_FALSE(server_->Client.SocketActive(300ms));
  const RuntimeState st = c.State();
  EXPECT_EQ(st.state, "stopped");
  EXPECT_TRUE(st.stoppedByUser);
  // AutoStart does nothing while the marker exists.
  c.AutoStart();
  EXPECT_FALSE(Exists(dir_.Path() + "/service.log"));
}

// What a run lost is counted as a stop, restart or repair reaches it: the events held in memory
// for want of room, which go with the service, and those it had lost before. The count outlasts
// the next start, and only a newer loss replaces it.
TEST_F(ControllerTest, AStopCountsWhatTheRunLost) {
  held_ = 4096;
  lost_ = 930;
  Serve(base::kBuild);
  Controller& c = With(Script("fails", "exit 1"));
  ASSERT_TRUE(c.Action("stop"));
  RuntimeState st = c.State();
  ASSERT_TRUE(st.lastRunLoss);
  EXPECT_EQ(st.lastRunLoss->lost, 5026);
  EXPECT_EQ(st.lastRunLoss->held, 4096);
  EXPECT_EQ(st.lastRunLoss->action, "stop");
  EXPECT_EQ(st.lastRunLoss->started, started_);
  EXPECT_FALSE(st.lastRunLoss->ended.IsZero());
  const std::string diag = Diagnostics();
  EXPECT_NE(diag.find(R"("code":"service.events_lost")"), std::string::npos) << diag;
  EXPECT_NE(diag.find(R"("count":5026)"), std::string::npos) << diag;
  // A stop that reaches no service, and a start, leave it as it was.
  ASSERT_TRUE(c.Action("stop"));
  EXPECT_FALSE(c.Action("start"));
  ASSERT_TRUE(c.State().lastRunLoss);
  EXPECT_EQ(c.State().lastRunLoss->lost, 5026);

  // A restart and a repair count theirs as a stop does; one that loses nothing keeps the last.
  struct Case {
    int64_t held, lost;
    std::string storage;  // why the events are held
    bool reader;
    const char* action;
    int64_t counted;  // what the state shows afterwards
    const char* by;
  };
  const Case cases[] = {
      {12, 0, "database or disk is full", false, "restart", 12, "restart"},
      {100, 7, "database or disk is full", false, "repair", 107, "repair"},
      // Events on their way to the database, or waiting for a reader of it, are saved as it stops.
      {12, 0, "", false, "restart", 107, "repair"},
      {12, 0, "cut back the write-ahead log: held by another program", true, "stop", 107, "repair"},
      {0, 0, "", false, "stop", 107, "repair"},
  };
  for (const Case& k : cases) {
    held_ = k.held;
    lost_ = k.lost;
    storageError_ = k.storage;
    logHeld_ = k.reader;
    Serve(base::kBuild);
    (void)c.Action(k.action);
    st = c.State();
    ASSERT_TRUE(st.lastRunLoss) << k.action;
    EXPECT_EQ(st.lastRunLoss->lost, k.counted) << k.action << " " << k.held;
    EXPECT_EQ(st.lastRunLoss->action, k.by) << k.action << " " << k.held;
  }
  EXPECT_EQ(json::Encode(With(dir_.Path() + "/none").State()),
            R"({"running":false,"stoppedByUser":true,"busy":false,"state":"stopped"})");
}

// The automatic restart of an older build waits while the service holds events for a storage
// fault, and goes ahead once they are saved.
TEST_F(ControllerTest, AutoStartWaitsForTheHeldEventsBeforeARestart) {
  held_ = 300;
  Serve(base::kBuild - 1);
  Controller& c = With(Script("fails", "exit 1"));
  c.AutoStart();
  EXPECT_EQ(stops_, 0);
  EXPECT_TRUE(c.RestartWaiting());
  EXPECT_TRUE(c.State().restartWaiting);
  // A reader's hold loses nothing at a stop.
  logHeld_ = true;
  c.AutoStart();
  EXPECT_EQ(stops_, 1);
  EXPECT_FALSE(c.RestartWaiting());
  EXPECT_FALSE(c.State().lastRunLoss);
  logHeld_ = false;
  held_ = 0;
  Serve(base::kBuild - 1);
  c.AutoStart();
  EXPECT_EQ(stops_, 2);
  EXPECT_FALSE(c.RestartWaiting());
}

// The loss of a run on a full disk reaches the diagnostics log once there is room for it.
TEST_F(ControllerTest, TheRunLossIsLoggedOnceThereIsRoom) {
  SmallDisk();
  held_ = 40;
  Serve(base::kBuild);
  Controller& c = With(dir_.Path() + "/none");
  FillDisk();
  ASSERT_TRUE(c.Action("stop"));
  ASSERT_TRUE(c.State().lastRunLoss);
  EXPECT_EQ(Diagnostics().find("service.events_lost"), std::string::npos);
  ::unlink((dir_.Path() + "/filler").c_str());
  // Within the diagnostics log's own rate of one record of a code in 2 s.
  for (int i = 0; i < 30 && Diagnostics().find("service.events_lost") == std::string::npos; ++i) {
    c.NoteRunLoss();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(Diagnostics().find(R"("count":40)"), std::string::npos) << Diagnostics();
  // Once is enough.
  std::this_thread::sleep_for(2100ms);
  c.NoteRunLoss();
  const std::string diag = Diagnostics();
  EXPECT_EQ(diag.find("service.events_lost"), diag.rfind("service.events_lost")) << diag;
}

// A stop that finds no room for its marker, not even for an empty file, holds all the same: the
// automatic start of a headless dashboard's every tick leaves the service stopped, and writes the
// marker once there is room, so that the stop outlasts the dashboard too; a start by the owner
// ends it.
TEST_F(ControllerTest, AStopWithoutRoomForItsMarkerHoldsUntilMonitoringIsStarted) {
  // The data folder on a disk of this test's own; the stand-in program lies elsewhere and counts
  // its starts there.
  testing::TempDir bin;
  const std::string program = bin.Path() + "/service";
  ASSERT_TRUE(base::WriteFileAtomic(program, "#!/bin/sh\necho started >> \"$0.ran\"\nexit 1\n"));
  ::chmod(program.c_str(), 0700);
  const auto starts = [&] {
    const std::string ran = base::ReadFileLimited(program + ".ran", 4096, "x").value_or("");
    return std::count(ran.begin(), ran.end(), '\n');
  };
  SmallDisk();
  if (HasFatalFailure()) return;
  // What a service that ran here left behind.
  Serve(base::kBuild);
  for (const char* name : {"service.log", "service-owner.lock", "lifecycle.lock"}) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Path() + "/" + name, "")) << name;
  }
  // No room for a byte or a file, or room for both.
  const auto room = [&](bool any) {
    if (any) ::unlink((dir_.Path() + "/filler").c_str());
    if (!any) FillDisk();
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(dir_.Path().c_str(), &vfs), 0);
    const std::string inodes = "nr_inodes=" + std::to_string(vfs.f_files - vfs.f_ffree + (any ? 100 : 0));
    ASSERT_EQ(::mount(nullptr, dir_.Path().c_str(), nullptr, MS_REMOUNT, inodes.c_str()), 0) << base::SysText(errno);
  };
  room(false);
  if (HasFatalFailure()) return;

  Controller& c = With(program);
  ASSERT_TRUE(c.Action("stop"));
  EXPECT_FALSE(Exists(Marker()));
  RuntimeState st = c.State();
  EXPECT_EQ(st.state, "stopped");
  EXPECT_TRUE(st.stoppedByUser);
  c.AutoStart();
  c.AutoStart();
  EXPECT_EQ(starts(), 0) << "the stop was undone";

  // The owner's start ends the stop, even one that fails: the next tick starts again.
  EXPECT_FALSE(c.Action("start"));
  EXPECT_EQ(starts(), 1);
  EXPECT_FALSE(c.State().stoppedByUser);
  c.AutoStart();
  EXPECT_EQ(starts(), 2);

  ASSERT_TRUE(c.Action("stop"));
  c.AutoStart();
  EXPECT_EQ(starts(), 2);
  room(true);
  if (HasFatalFailure()) return;
  c.AutoStart();
  EXPECT_EQ(starts(), 2);
  EXPECT_TRUE(Exists(Marker()));
  // The dashboard that starts next finds the stop on the disk.
  With(program).AutoStart();
  EXPECT_EQ(starts(), 2);
}

TEST_F(ControllerTest, PendingUpdateOrUninstallAllowsOnlyStop) {
  Controller& c = With(Script("ran", "touch \"$0.ran\""));
  for (const char* marker : {"native-update.pending", "uninstall.pending"}) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Path() + "/" + marker, ""));
    for (const char* action : {"start", "repair", "restart"}) {
      EXPECT_EQ(c.Action(action).error().Message(), "Vellastone is being updated or uninstalled") << marker << action;
    }
    EXPECT_TRUE(c.Action("stop")) << marker;
    c.AutoStart();
    ::unlink((dir_.Path() + "/" + marker).c_str());
  }
  EXPECT_FALSE(Exists(dir_.Path() + "/ran.ran"));
}

}  // namespace
}  // namespace dashboard
