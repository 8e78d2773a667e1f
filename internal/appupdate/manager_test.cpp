#include "appupdate/manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "appupdate/files.h"
#include "appupdate/release.h"
#include "appupdate/testing.h"
#include "base/digest.h"
#include "base/file.h"
#include "base/strings.h"

namespace appupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Value;

// Letters that do not compress, so that an archive is as large as its files.
std::string Noise(size_t n, uint32_t seed) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245 + 12345;
    out += static_cast<char>('a' + (seed >> 16) % 26);
  }
  return out;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = testing::MakeKey(dir_.Path());
    ASSERT_TRUE(k) << k.error().Message();
    key_ = *k;
    ASSERT_TRUE(server_.Start(dir_.Path()));
    ::setenv("VELLASTONE_CA_FILE", server_.CAFile().c_str(), 1);
    ::setenv("VELLASTONE_UPDATE_SERVER", server_.Base().c_str(), 1);
    data_ = dir_ / "data";
    ASSERT_TRUE(base::MkdirAll(data_, 0700));
  }

  std::unique_ptr<Manager> NewManager() {
    auto m = New(data_);
    m->trust = key_.trust;
    return m;
  }

  // Publishes the release with its body edited; the envelope.
  std::string Publish(const testing::TestRelease& r, const std::function<void(Value&)>& edit = nullptr) {
    const std::string archive = server_.Root() + "/" + r.archivePath;
    EXPECT_TRUE(base::MkdirAll(base::DirName(archive), 0755));
    EXPECT_TRUE(testing::WriteZip(archive, r.files));
    Value body = r.Body(archive);
    if (edit) edit(body);
    auto env = testing::Sign(key_, testing::BodyText(body), dir_.Path());
    EXPECT_TRUE(env) << env.error().Message();
    EXPECT_TRUE(server_.Put("app/stable/manifest.json", *env));
    return env.value_or("");
  }

  // Until the task has ended and let stage.lock go, which it does just after.
  void WaitIdle(Manager& m) {
    ASSERT_TRUE(testpeer::WaitUntil([&] { return !m.Busy(); }, 60s)) << "the update task did not end";
    ASSERT_TRUE(testpeer::WaitUntil(
        [&] { return !fs::exists(data_ + "/app-updates") || Lock(Updates("stage.lock")).has_value(); }));
  }
  // Runs one check to its end; the state after it.
  State Checked(Manager& m) {
    auto started = m.CheckAsync();
    EXPECT_TRUE(started) << started.error().Message();
    WaitIdle(m);
    return m.State();
  }
  // Stages and hands over build; the state after it. The hand-off records the path it got and
  // writes the installer transaction, as the dashboard's does; it is gone again afterwards.
  State Installed(Manager& m, int64_t build) {
    handed_.clear();
    auto started = m.InstallAsync(build, [this](const std::string& path) {
      handed_ = path;
      return AtomicBytes(Updates("transaction.json"), "{}");
    });
    EXPECT_TRUE(started) << started.error().Message();
    WaitIdle(m);
    State s = m.State();
    ::unlink(Updates("transaction.json").c_str());
    return s;
  }
  std::string Updates(const std::string& name) const { return data_ + "/app-updates/" + name; }
  std::vector<std::string> StagingDirs() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_ + "/app-updates", ec)) {
      if (e.path().filename().string().starts_with(".staging-")) out.push_back(e.path());
    }
    return out;
  }
  // Every signed file of the release verifies in its release directory.
  void ExpectStaged(const testing::TestRelease& r, const std::string& envelope) {
    const std::string release = ReleaseDir(data_, r.build);
    for (const auto& f : r.files) {
      auto ok = VerifyFile(release, f.name, base::Sha256Hex(f.data), static_cast<int64_t>(f.data.size()), f.executable);
      EXPECT_TRUE(ok) << f.name << ": " << (ok ? "" : ok.error().Message());
    }
    EXPECT_EQ(base::ReadFileLimited(release + "/release.json", 1 << 20, "big").value_or(""), envelope);
  }

  testpeer::TempDir dir_;
  testing::Key key_;
  testing::ReleaseServer server_;
  std::string data_;
  std::string handed_;
};

TEST_F(ManagerTest, ACheckOffersANewerReleaseAndRemembersIt) {
  testing::TestRelease r;
  Publish(r);
  auto m = NewManager();
  EXPECT_EQ(m->State().phase, "idle");
  const base::Time before = base::Now();
  State s = Checked(*m);
  EXPECT_EQ(s.phase, "available") << s.error;
  EXPECT_EQ(s.error, "");
  ASSERT_TRUE(s.available);
  EXPECT_EQ(s.available->build, 48);
  EXPECT_EQ(s.available->version, "0.1.46");
  EXPECT_EQ(s.available->notes, (std::vector<std::string>{"Faster start.", "Fixes."}));
  EXPECT_EQ(s.available->size, static_cast<int64_t>(fs::file_size(server_.Root() + "/" + r.archivePath)));
  EXPECT_FALSE(s.checkedAt.Before(before));
  EXPECT_EQ(s.version, "0.1.45");
  EXPECT_EQ(s.build, 47);
  EXPECT_EQ(s.platform, "linux-amd64");
  EXPECT_EQ(s.repository, server_.Base());

  Accepted a;
  ASSERT_TRUE(ReadJSON(Updates("accepted.json"), a));
  EXPECT_EQ(a.build, 48);
  EXPECT_EQ(a.sequence, 1);
  EXPECT_EQ(a.digest.size(), 64u);
  State saved;
  ASSERT_TRUE(ReadJSON(Updates("state.json"), saved));
  EXPECT_EQ(saved.phase, "available");
  const auto lines = testpeer::ReadLines(server_.Root() + "/.requests.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["path"], "/app/stable/manifest.json");
  EXPECT_EQ(lines[0]["userAgent"], "Vellastone-Updater/1");

  // Programs of that build are current.
  auto newer = NewManager();
  newer->current = 48;
  s = Checked(*newer);
  EXPECT_EQ(s.phase, "current") << s.error;
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.build, 48);
}

TEST_F(ManagerTest, FetchFailuresAndRedirects) {
  Publish(testing::TestRelease{});
  const std::string manifest = "/app/stable/manifest.json";
  const std::string https = server_.Base();
  const std::string other_host = "https://localhost:" + https.substr(https.rfind(':') + 1);
  struct Case {
    std::string name;
    std::string path;  // the URL's path the manager asks for
    Value routes;
    std::string message;  // "" for success
  };
  const std::vector<Case> cases = {
      {"not found", "/missing", Value::object(), "Update server returned HTTP 404. Your installed app is unchanged."},
      {"three redirects",
       "/r1",
       {{"/r1", {{"status", 302}, {"location", "/r2"}}},
        {"/r2", {{"status", 301}, {"location", https + "/r3"}}},
        {"/r3", {{"status", 307}, {"location", manifest}}}},
       ""},
      {"four redirects",
       "/r0",
       {{"/r0", {{"status", 302}, {"location", "/r1"}}},
        {"/r1", {{"status", 302}, {"location", "/r2"}}},
        {"/r2", {{"status", 302}, {"location", "/r3"}}},
        {"/r3", {{"status", 302}, {"location", manifest}}}},
       "Could not reach the update server. Try again later."},
      {"a redirect to another host",
       "/r1",
       {{"/r1", {{"status", 302}, {"location", other_host + manifest}}}},
       "Could not reach the update server. Try again later."},
      {"a redirect to http",
       "/r1",
       {{"/r1", {{"status", 302}, {"location", "http://127.0.0.1:" + https.substr(https.rfind(':') + 1) + manifest}}}},
       "Could not reach the update server. Try again later."},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(server_.Routes(c.routes));
    auto m = NewManager();
    m->url = https + c.path;
    State s = Checked(*m);
    EXPECT_EQ(s.error, c.message) << c.name;
    EXPECT_EQ(s.phase, c.message.empty() ? "available" : "error") << c.name;
    EXPECT_FALSE(s.checkedAt.IsZero()) << c.name << ": a failed fetch counts as a check";
  }
  // The other host is never asked: the redirect is refused before it is followed.
  for (const auto& p : server_.Requests()) EXPECT_NE(p, "/elsewhere");

  auto plain = NewManager();
  plain->url = "http://127.0.0.1:1/app/stable/manifest.json";
  EXPECT_EQ(Checked(*plain).error, "an HTTPS update manifest is required");

  ASSERT_TRUE(server_.Routes(Value::object()));
  ASSERT_TRUE(server_.Put("app/stable/manifest.json", std::string(524289, ' ')));
  auto big = NewManager();
  EXPECT_EQ(Checked(*big).error, "update response exceeded its limit");
}

TEST_F(ManagerTest, TheAntiRollbackRecordRefusesStaleMetadata) {
  testing::TestRelease r;
  r.sequence = 10;
  const std::string accepted_envelope = Publish(r);
  auto m = NewManager();
  ASSERT_EQ(Checked(*m).phase, "available");
  const std::string record = *base::ReadFileLimited(Updates("accepted.json"), 4096, "big");

  struct Case {
    std::string name;
    std::function<void(Value&)> edit;
    std::string message;
  };
  const std::string stale = "stale or inconsistent release metadata was rejected";
  const std::vector<Case> cases = {
      {"an older sequence", [](Value& b) { b["sequence"] = 9; }, stale},
      {"the same sequence with another body", [](Value& b) { b["release"]["notes"] = {"Other notes."}; }, stale},
      {"a lower build",
       [](Value& b) {
         b["sequence"] = 11;
         b["release"]["build"] = 46;
       },
       stale},
      {"a newer installer generation",
       [](Value& b) {
         b["sequence"] = 11;
         b["release"]["minimumUpdater"] = 2;
       },
       "This release requires a new installer. Existing monitoring is unchanged."},
      {"another binding interface",
       [](Value& b) {
         b["sequence"] = 11;
         b["release"]["bindingApi"] = 2;
       },
       "This release requires a new installer. Existing monitoring is unchanged."},
      {"no archive for this platform",
       [](Value& b) {
         b["sequence"] = 11;
         Value& arts = b["release"]["artifacts"];
         arts["linux-arm64"] = arts["linux-amd64"];
         arts.erase("linux-amd64");
       },
       "No release is available for this platform yet."},
  };
  for (const auto& c : cases) {
    Publish(r, c.edit);
    State s = Checked(*m);
    EXPECT_EQ(s.error, c.message) << c.name;
    EXPECT_EQ(*base::ReadFileLimited(Updates("accepted.json"), 4096, "big"), record) << c.name;
  }
  // The very manifest that was accepted is accepted again.
  ASSERT_TRUE(server_.Put("app/stable/manifest.json", accepted_envelope));
  EXPECT_EQ(Checked(*m).phase, "available");

  ASSERT_TRUE(AtomicBytes(Updates("accepted.json"), "{not json"));
  EXPECT_EQ(Checked(*m).error, "Saved update verification state is unreadable");
}

TEST_F(ManagerTest, InstallStagesTheReleaseFileByFileAndHandsItOver) {
  testing::TestRelease r;
  for (int i = 0; i < 20; ++i)
    r.files.push_back({.name = "lib/part" + std::to_string(i), .data = std::string(5000, 'a' + i)});
  const std::string envelope = Publish(r);
  auto m = NewManager();
  State s = Installed(*m, 48);
  EXPECT_EQ(s.phase, "installing") << s.error;
  EXPECT_EQ(handed_, ReleaseDir(data_, 48) + "/release.json");
  ExpectStaged(r, envelope);
  const int64_t length = static_cast<int64_t>(fs::file_size(server_.Root() + "/" + r.archivePath));
  EXPECT_EQ(s.downloaded, length);
  EXPECT_EQ(s.total, length);
  EXPECT_TRUE(StagingDirs().empty());
  EXPECT_EQ(server_.Requests(), (std::vector<std::string>{"/app/stable/manifest.json", "/" + r.archivePath}));

  // A release directory of that build that is not the active one is replaced whole.
  ASSERT_TRUE(base::WriteFileAtomic(ReleaseDir(data_, 48) + "/vellastone-pot", "changed", {.mode = 0700}));
  EXPECT_EQ(Installed(*m, 48).phase, "installing");
  ExpectStaged(r, envelope);

  // The active release is never staged over.
  ASSERT_TRUE(AtomicBytes(Updates("active.json"), "{\"manifest\": " + envelope + "}"));
  s = Installed(*m, 48);
  EXPECT_EQ(s.error, "this release is already active; reopen the app");
  EXPECT_TRUE(handed_.empty());
  ExpectStaged(r, envelope);
}

TEST_F(ManagerTest, DownloadsThatDoNotMatchTheSignedArchiveAreRefused) {
  testing::TestRelease r;
  Publish(r);
  const std::string archive_path = "/" + r.archivePath;
  const std::string archive_file = server_.Root() + archive_path;
  const int64_t length = static_cast<int64_t>(fs::file_size(archive_file));
  const std::string good = *base::ReadFileLimited(archive_file, 1 << 24, "big");
  const std::string https = server_.Base();
  struct Case {
    std::string name;
    Value route;
    std::string served;  // the archive file's content on the server
    int64_t build;
    std::string message;
  };
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 1;
  const std::vector<Case> cases = {
      {"another build than offered", Value::object(), good, 49,
       "The available build changed. Review the update and try again."},
      {"an archive that is not there", {{"status", 404}}, good, 48, "Download server returned HTTP 404"},
      {"a declared length above the signed one",
       {{"declare", length + 1}},
       good,
       48,
       "download is larger than the signed release"},
      {"one byte short",
       {{"chunked", true}},
       good.substr(0, good.size() - 1),
       48,
       "incomplete or oversized update download"},
      {"one byte long", {{"chunked", true}}, good + "x", 48, "incomplete or oversized update download"},
      {"a connection cut short", {{"cut", length / 2}}, good, 48, "download interrupted: Transferred a partial file"},
      {"a redirect to another host",
       {{"status", 302}, {"location", "https://localhost:" + https.substr(https.rfind(':') + 1) + archive_path}},
       good,
       48,
       "The update download could not finish. Try again."},
      {"other bytes of the signed length", Value::object(), flipped, 48,
       "download hash or length does not match the signed release"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(server_.Routes({{archive_path, c.route}}));
    ASSERT_TRUE(server_.Put(r.archivePath, c.served));
    auto m = NewManager();
    State s = Installed(*m, c.build);
    EXPECT_EQ(s.phase, "error") << c.name;
    EXPECT_EQ(s.error, c.message) << c.name;
    EXPECT_TRUE(handed_.empty()) << c.name;
    EXPECT_FALSE(fs::exists(ReleaseDir(data_, 48))) << c.name;
    EXPECT_TRUE(StagingDirs().empty()) << c.name;
  }
}

TEST_F(ManagerTest, OneTaskAtATimeAndOneStagingAcrossProcesses) {
  testing::TestRelease r;
  for (int i = 0; i < 8; ++i) r.files.push_back({.name = "lib/big" + std::to_string(i), .data = Noise(60000, i)});
  Publish(r);
  auto m = NewManager();
  ASSERT_TRUE(base::MkdirAll(data_ + "/app-updates", 0700));
  {
    auto other = Lock(Updates("stage.lock"));  // the other process's check or staging
    ASSERT_TRUE(other);
    auto check = m->CheckAsync();
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().Message(), "another update is already running");
    ASSERT_TRUE(m->InstallAsync(48, [](const std::string&) { return base::Status(); }));
    ASSERT_TRUE(testpeer::WaitUntil([&] { return !m->Busy(); }));
    State s = m->State();
    EXPECT_EQ(s.phase, "error");
    EXPECT_EQ(s.error, "another update is already running");
  }

  // A slow download: a second task is refused, and Cancel ends the download.
  ASSERT_TRUE(server_.Routes({{"/" + r.archivePath, {{"rate", 20000}}}}));
  ASSERT_TRUE(m->InstallAsync(48, [](const std::string&) { return base::Status(); }));
  ASSERT_TRUE(testpeer::WaitUntil([&] { return m->State().downloaded > 0; }));
  auto second = m->InstallAsync(48, [](const std::string&) { return base::Status(); });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "an application update is already running");
  EXPECT_EQ(m->CheckAsync().error().Message(), "another update is already running");
  m->Cancel();
  WaitIdle(*m);
  State s = m->State();
  EXPECT_EQ(s.phase, "error");
  EXPECT_EQ(s.error, "download interrupted: cancelled");
  EXPECT_FALSE(fs::exists(ReleaseDir(data_, 48)));

  // Cancel does nothing once the hand-off runs (which writes the installer transaction).
  ASSERT_TRUE(server_.Routes(Value::object()));
  std::promise<void> entered, leave;
  ASSERT_TRUE(m->InstallAsync(48, [&](const std::string&) {
    EXPECT_TRUE(AtomicBytes(Updates("transaction.json"), "{}"));
    entered.set_value();
    leave.get_future().wait();
    return base::Status();
  }));
  ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(m->State().phase, "installing");
  m->Cancel();
  leave.set_value();
  WaitIdle(*m);
  s = m->State();
  EXPECT_EQ(s.phase, "installing");
  EXPECT_EQ(s.error, "");
}

TEST_F(ManagerTest, StateShowsWhatBecameOfEarlierWork) {
  auto write_state = [&](const std::string& phase) {
    State s;
    s.phase = phase;
    s.checkedAt = base::Now().Add(-1h);
    s.available = Available{"0.1.46", 48, {}, 10};
    ASSERT_TRUE(Atomic(Updates("state.json"), s));
  };
  // Work of a process that has gone: a free stage.lock.
  for (const char* phase : {"checking", "downloading", "verifying", "ready", "installing"}) {
    write_state(phase);
    State s = NewManager()->State();
    EXPECT_EQ(s.phase, "error") << phase;
    EXPECT_EQ(s.error, "The previous update was interrupted. Check again to retry.") << phase;
  }
  write_state("verifying");
  {
    auto held = Lock(Updates("stage.lock"));
    ASSERT_TRUE(held);
    EXPECT_EQ(NewManager()->State().phase, "verifying");
  }
  ASSERT_TRUE(AtomicBytes(Updates("transaction.json"), "{}"));
  EXPECT_EQ(NewManager()->State().phase, "verifying");
  ASSERT_EQ(::unlink(Updates("transaction.json").c_str()), 0);

  // The installer's result, when newer than the last check.
  write_state("installing");
  State s;
  ASSERT_TRUE(Atomic(Updates("result.json"),
                     Result{"rolled-back", "Previous version restored. The probe failed.", 48, base::Now()}));
  s = NewManager()->State();
  EXPECT_EQ(s.phase, "rolled-back");
  EXPECT_EQ(s.error, "Previous version restored. The probe failed.");
  EXPECT_EQ(s.result, "Previous version restored. The probe failed.");
  ASSERT_TRUE(Atomic(Updates("result.json"),
                     Result{"updated", "Updated to 0.1.45. Configuration and data were retained.", 47, base::Now()}));
  s = NewManager()->State();
  EXPECT_EQ(s.phase, "current");
  EXPECT_EQ(s.result, "Updated to 0.1.45. Configuration and data were retained.");
}

TEST_F(ManagerTest, ThePeriodicCheckHonoursTheSwitch) {
  Publish(testing::TestRelease{});
  for (const char* value : {"1", "0"}) {
    ::setenv("VELLASTONE_DISABLE_UPDATE_CHECKS", value, 1);
    auto m = NewManager();
    std::jthread loop([&](std::stop_token stop) { m->Run(stop); });
    const bool checked = testpeer::WaitUntil([&] { return !server_.Requests().empty(); }, 5s);
    EXPECT_EQ(checked, std::string(value) != "1") << value;
    loop.request_stop();
    loop.join();
    WaitIdle(*m);
  }
  EXPECT_EQ(server_.Requests().size(), 1u);

  // A fresh check in the shared state postpones the loop's own.
  auto m = NewManager();
  std::jthread loop([&](std::stop_token stop) { m->Run(stop); });
  std::this_thread::sleep_for(4s);
  loop.request_stop();
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(ManagerTest, AStagingKilledAtAnyPointLeavesTheOldOrTheWholeNewRelease) {
  testing::TestRelease r;
  for (int i = 0; i < 40; ++i) r.files.push_back({.name = "lib/part" + std::to_string(i), .data = Noise(6000, i)});
  const std::string envelope = Publish(r);
  ASSERT_TRUE(server_.Routes({{"/" + r.archivePath, {{"rate", 1500000}}}}));
  const std::string release = ReleaseDir(data_, 48);

  auto check_invariants = [&](const std::string& when) {
    if (fs::exists(release)) ExpectStaged(r, envelope);
    if (fs::exists(data_ + "/app-updates/releases")) {
      for (const auto& e : fs::directory_iterator(data_ + "/app-updates/releases")) {
        EXPECT_EQ(e.path().filename(), "48") << when;
      }
    }
    for (const char* record : {"state.json", "accepted.json"}) {
      if (!fs::exists(Updates(record))) continue;
      auto text = base::ReadFileLimited(Updates(record), 1 << 20, "big");
      EXPECT_TRUE(text && base::json::Parse(*text)) << when << ": " << record;
    }
  };
  // One staging from start to end sets the pace; the kills then fall across all of it: the check,
  // the download, the unpacking, the swap into place, with or without a release already there.
  auto stage_in_child = [&]() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto m = NewManager();
      _exit(m->Stage({}, 48) ? 0 : 1);
    }
    return pid;
  };
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  const pid_t first = stage_in_child();
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto whole = std::chrono::steady_clock::now() - start;

  int interrupted = 0;
  auto kill_at = [&](double share, const std::string& when) {
    const pid_t pid = stage_in_child();
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(whole * share));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) ++interrupted;
    check_invariants(when);
  };
  constexpr int kKills = 20;
  // With a release of that build in place, every moment shows a whole one, the old or the new.
  for (int i = 0; i < kKills; ++i) {
    kill_at(1.2 * i / kKills, "over a release, kill " + std::to_string(i));
    EXPECT_TRUE(fs::exists(release)) << "kill " << i;
  }
  // Without one, it is either absent or whole.
  fs::remove_all(release);
  for (int i = 0; i < kKills; ++i) kill_at(1.2 * i / kKills, "first staging, kill " + std::to_string(i));
  EXPECT_GT(interrupted, kKills);

  // A staging that runs to its end afterwards leaves the whole release and no staging behind.
  ASSERT_TRUE(server_.Routes(Value::object()));
  auto m = NewManager();
  auto staged = m->Stage({}, 48);
  ASSERT_TRUE(staged) << staged.error().Message();
  ExpectStaged(r, envelope);
  EXPECT_TRUE(StagingDirs().empty());
  State saved;
  ASSERT_TRUE(ReadJSON(Updates("state.json"), saved));
  EXPECT_EQ(saved.phase, "ready");
}

}  // namespace
}  // namespace appupdate
