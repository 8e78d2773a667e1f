// vellastone-pot and application updates: the start-time hand-over (a pending installer
// transaction holds the start back or is recovered by the installer beside the program, and the
// transaction's own --update-token passes), and the service's periodic update check against a
// loopback download server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "appupdate/files.h"
#include "appupdate/manager.h"
#include "appupdate/testing.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/pot_fixture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kToken = "0123456789abcdef01234567";

class AppUpdatesProgram : public testsupport::PotTest {
 protected:
  void WriteTransaction(std::chrono::seconds age) {
    ASSERT_TRUE(appupdate::testing::WriteTransaction(data_, kToken, age));
  }

  // The service program in a folder of its own, with the stand-in installer beside it.
  std::string InstalledPot() {
    const std::string dir = root_ + "/programs";
    EXPECT_TRUE(base::MkdirAll(dir, 0700));
    EXPECT_EQ(::link(Bin("vellastone-pot").c_str(), (dir + "/vellastone-pot").c_str()), 0);
    EXPECT_TRUE(appupdate::testing::WriteStandInInstaller(dir));
    return dir + "/vellastone-pot";
  }

  struct Outcome {
    base::ExitStatus status;
    std::string out, err;
  };
  Outcome RunPot(const std::string& program, std::vector<std::string> args) {
    base::SpawnOptions o;
    o.path = program;
    o.args = {program, "--data", data_};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.out = {.mode = base::SpawnOptions::Stdio::kAppendFile, .path = root_ + "/out"};
    o.err = {.mode = base::SpawnOptions::Stdio::kAppendFile, .path = root_ + "/err"};
    ::unlink((root_ + "/out").c_str());
    ::unlink((root_ + "/err").c_str());
    auto child = base::Spawn(o);
    EXPECT_TRUE(child);
    auto st = child->WaitFor(30s);
    EXPECT_TRUE(st && *st);
    return {st && *st ? **st : base::ExitStatus{}, base::ReadFileLimited(root_ + "/out", 1 << 20, "big").value_or(""),
            base::ReadFileLimited(root_ + "/err", 1 << 20, "big").value_or("")};
  }
};

TEST_F(AppUpdatesProgram, APendingTransactionHoldsTheStartBack) {
  WriteTransaction(0s);
  Outcome o = RunPot(Bin("vellastone-pot"), {});
  EXPECT_EQ(o.status.code, 1);
  EXPECT_EQ(o.err, "Vellastone is preparing an update. Try again shortly.\n");
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(fs::exists(data_ + "/service.sock"));
  EXPECT_FALSE(fs::exists(data_ + "/service-owner.lock"));

  WriteTransaction(120s);
  {
    auto installer = appupdate::Lock(data_ + "/app-updates/install.lock");
    ASSERT_TRUE(installer);
    o = RunPot(Bin("vellastone-pot"), {});
    EXPECT_EQ(o.status.code, 1);
    EXPECT_EQ(o.err, "Vellastone is restarting for an application update. Try again shortly.\n");
  }

  // A token other than the transaction's is no token.
  WriteTransaction(0s);
  o = RunPot(Bin("vellastone-pot"), {"--update-token", "ffffffffffffffffffffffff"});
  EXPECT_EQ(o.status.code, 1);
  EXPECT_EQ(o.err, "Vellastone is preparing an update. Try again shortly.\n");
}

TEST_F(AppUpdatesProgram, TheTransactionsOwnTokenStartsTheService) {
  WriteTransaction(0s);
  base::SpawnOptions o;
  o.path = Bin("vellastone-pot");
  o.args = {"vellastone-pot", "--data", data_, "--update-token", kToken};
  o.out.mode = base::SpawnOptions::Stdio::kPipe;
  auto c = base::Spawn(o);
  ASSERT_TRUE(c);
  child_.emplace(std::move(*c));
  std::string line;
  char ch;
  while (::read(child_->StdoutPipe().get(), &ch, 1) == 1 && ch != '\n') line += ch;
  EXPECT_EQ(line, "Vellastone monitoring service is running.");
  EXPECT_EQ(Curl("GET", "/api/v1/status").status, 200);
  EXPECT_TRUE(Stop().Success());
}

TEST_F(AppUpdatesProgram, AnAbandonedTransactionIsRecoveredByTheInstaller) {
  const std::string pot = InstalledPot();
  const std::string programs = base::DirName(pot);
  WriteTransaction(120s);
  Outcome o = RunPot(pot, {});
  EXPECT_TRUE(o.status.Success()) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(*base::ReadFileLimited(programs + "/installer.args", 4096, "big"), "--data " + data_ + " --recover\n");
  EXPECT_FALSE(fs::exists(data_ + "/service.sock")) << "the service does not start itself after a recovery";

  ASSERT_TRUE(base::WriteFileAtomic(programs + "/installer.status", "4"));
  o = RunPot(pot, {});
  EXPECT_EQ(o.status.code, 1);
  EXPECT_EQ(o.err, "update recovery needs attention: rolled back\non standard error exit status 4\n");
}

TEST_F(AppUpdatesProgram, TheServiceChecksForUpdatesUnlessSwitchedOff) {
  appupdate::testing::ReleaseServer server;
  ASSERT_TRUE(server.Start(root_));
  ASSERT_TRUE(base::MkdirAll(data_, 0700));
  // Signed by a key of the test's own, which the built-in trust root does not know.
  auto key = appupdate::testing::MakeKey(root_);
  ASSERT_TRUE(key);
  ASSERT_TRUE(server.Publish(appupdate::testing::TestRelease{}, *key, root_));

  for (const char* off : {"1", "0"}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("VELLASTONE_DISABLE_UPDATE_CHECKS=")) env.emplace_back(v);
    }
    env.push_back(std::string("VELLASTONE_DISABLE_UPDATE_CHECKS=") + off);
    env.push_back("VELLASTONE_UPDATE_SERVER=" + server.Base());
    env.push_back("VELLASTONE_CA_FILE=" + server.CAFile());
    base::SpawnOptions o;
    o.path = Bin("vellastone-pot");
    o.args = {"vellastone-pot", "--data", data_};
    o.env = env;
    o.out.mode = base::SpawnOptions::Stdio::kPipe;
    auto c = base::Spawn(o);
    ASSERT_TRUE(c);
    child_.emplace(std::move(*c));
    // Switched on, the check runs 3 s after the start and ends in the shared state.
    const bool checked = testpeer::WaitUntil(
        [&] {
          appupdate::State s;
          return !server.Requests().empty() && appupdate::ReadJSON(data_ + "/app-updates/state.json", s) &&
                 s.phase == "error";
        },
        6s);
    EXPECT_EQ(checked, std::string(off) == "0") << off;
    EXPECT_TRUE(Stop().Success());
  }
  EXPECT_EQ(server.Requests(), (std::vector<std::string>{"/app/stable/manifest.json"}));
  appupdate::State s;
  ASSERT_TRUE(appupdate::ReadJSON(data_ + "/app-updates/state.json", s));
  EXPECT_EQ(s.phase, "error");
  EXPECT_EQ(s.error, "release signature is not trusted");
  EXPECT_FALSE(s.checkedAt.IsZero());
}

}  // namespace
