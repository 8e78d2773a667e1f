#include "appupdate/bootstrap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "appupdate/files.h"
#include "appupdate/release.h"
#include "appupdate/testing.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"

namespace appupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Value;

class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = testing::MakeKey(dir_.Path());
    ASSERT_TRUE(k) << k.error().Message();
    key_ = *k;
    trust_file_ = dir_ / "trust.json";
    ASSERT_TRUE(base::WriteFileAtomic(trust_file_, key_.trustJSON));
    data_ = dir_ / "data";
    programs_ = dir_ / "programs";
    ASSERT_TRUE(base::MkdirAll(data_, 0700));
    ASSERT_TRUE(base::MkdirAll(programs_, 0700));
    // The probe stands for the starting program; the installer lies beside it.
    const std::string probe = std::string(std::getenv("VS_BIN_DIR")) + "/../tests/appupdate_bootstrap_probe";
    ASSERT_EQ(::link(probe.c_str(), (programs_ + "/probe").c_str()), 0) << probe;
  }

  // Writes the release's files into its release directory and makes it the active one.
  void Activate(const testing::TestRelease& r, const std::function<void(Value&)>& edit = nullptr) {
    const std::string release = ReleaseDir(data_, r.build);
    for (const auto& f : r.files) {
      ASSERT_TRUE(base::WriteFileAtomic(release + "/" + f.name, f.data, {.mode = f.executable ? 0700u : 0600u}));
    }
    const std::string archive = dir_ / "archive.zip";
    ASSERT_TRUE(testing::WriteZip(archive, r.files));
    Value body = r.Body(archive);
    if (edit) edit(body);
    auto env = testing::Sign(key_, testing::BodyText(body), dir_.Path());
    ASSERT_TRUE(env);
    ASSERT_TRUE(AtomicBytes(release + "/release.json", *env));
    ASSERT_TRUE(AtomicBytes(data_ + "/app-updates/active.json", "{\n  \"manifest\": " + *env + "\n}"));
  }

  void Transaction(std::chrono::seconds age) {
    ASSERT_TRUE(testing::WriteTransaction(data_, "0123456789abcdef01234567", age));
  }

  struct Outcome {
    base::ExitStatus status;
    std::string out, err;
  };
  // Runs the probe (or the program given) as the starting program.
  Outcome Start(const std::string& program = "") {
    base::SpawnOptions o;
    o.path = program.empty() ? programs_ + "/probe" : program;
    o.args = {o.path, data_, "vellastone-pot", trust_file_};
    o.out = {.mode = base::SpawnOptions::Stdio::kAppendFile, .path = dir_ / "out"};
    o.err = {.mode = base::SpawnOptions::Stdio::kAppendFile, .path = dir_ / "err"};
    ::unlink((dir_ / "out").c_str());
    ::unlink((dir_ / "err").c_str());
    auto child = base::Spawn(o);
    EXPECT_TRUE(child);
    auto st = child->WaitFor(30s);
    EXPECT_TRUE(st && *st);
    return {st && *st ? **st : base::ExitStatus{},
            std::string(base::TrimSpace(base::ReadFileLimited(dir_ / "out", 1 << 20, "big").value_or(""))),
            std::string(base::TrimSpace(base::ReadFileLimited(dir_ / "err", 1 << 20, "big").value_or("")))};
  }
  std::string InstallerArgs() {
    return std::string(base::TrimSpace(base::ReadFileLimited(programs_ + "/installer.args", 4096, "big").value_or("")));
  }

  testpeer::TempDir dir_;
  testing::Key key_;
  std::string trust_file_, data_, programs_;
};

TEST_F(BootstrapTest, APendingTransactionHoldsTheStartBackOrIsRecovered) {
  ASSERT_TRUE(testing::WriteStandInInstaller(programs_));
  Transaction(0s);
  Outcome o = Start();
  EXPECT_EQ(o.status.code, 1);
  EXPECT_EQ(o.err, "Vellastone is preparing an update. Try again shortly.");
  EXPECT_EQ(InstallerArgs(), "");

  Transaction(600s);
  {
    auto installer = Lock(data_ + "/app-updates/install.lock");  // the installer at work
    ASSERT_TRUE(installer);
    o = Start();
    EXPECT_EQ(o.status.code, 1);
    EXPECT_EQ(o.err, "Vellastone is restarting for an application update. Try again shortly.");
  }

  o = Start();
  EXPECT_TRUE(o.status.Success());
  EXPECT_EQ(o.out, "exit");
  EXPECT_EQ(InstallerArgs(), "--data " + data_ + " --recover");

  ASSERT_TRUE(base::WriteFileAtomic(programs_ + "/installer.status", "3"));
  o = Start();
  EXPECT_EQ(o.status.code, 1);
  EXPECT_EQ(o.err, "update recovery needs attention: rolled back\non standard error exit status 3");
  EXPECT_TRUE(Pending(data_));

  ASSERT_EQ(::unlink((programs_ + "/vellastone-app-update").c_str()), 0);
  o = Start();
  EXPECT_EQ(o.status.code, 1);
  EXPECT_TRUE(o.err.starts_with("update recovery needs attention:  start ")) << o.err;
}

TEST_F(BootstrapTest, TheStartIsHandedToTheActiveReleasesCopy) {
  EXPECT_EQ(Start().out, "start");  // nothing active

  testing::TestRelease r;
  r.build = 47;
  Activate(r);
  // The release's vellastone-pot (a script that prints its arguments) replaces the probe.
  Outcome o = Start();
  EXPECT_TRUE(o.status.Success()) << o.err;
  EXPECT_EQ(o.out, "vellastone-pot " + data_ + " vellastone-pot " + trust_file_);

  // A release executable changed after staging stops every start.
  ASSERT_TRUE(
      base::WriteFileAtomic(ReleaseDir(data_, 47) + "/vellastone-pot", "#!/bin/sh\necho tampered\n", {.mode = 0700}));
  o = Start();
  EXPECT_EQ(o.status.code, 1);
  EXPECT_EQ(o.err, "release file verification failed: vellastone-pot");

  // Started as the release's own copy, the program goes on.
  auto probe = base::ReadFileLimited(programs_ + "/probe", 1 << 28, "big");
  ASSERT_TRUE(probe);
  r.files[0].data = *probe;
  Activate(r);
  o = Start(ReleaseDir(data_, 47) + "/vellastone-pot");
  EXPECT_TRUE(o.status.Success()) << o.err;
  EXPECT_EQ(o.out, "start");
}

TEST_F(BootstrapTest, ResolvePortableVerifiesTheActiveRelease) {
  auto resolve = [&](const std::string& component = "vellastone-pot") {
    auto p = ResolvePortable(data_, component, key_.trust);
    return p ? *p : "error: " + p.error().Message();
  };
  EXPECT_EQ(resolve(), "");
  EXPECT_EQ(resolve("vellastone-helper"), "error: unknown application component");

  testing::TestRelease r;
  Activate(r);
  EXPECT_EQ(resolve(), ReleaseDir(data_, 48) + "/vellastone-pot");
  EXPECT_EQ(resolve("vellastone-app-update"), ReleaseDir(data_, 48) + "/vellastone-app-update");
  EXPECT_EQ(resolve("vellastone-window"), "error: missing signed executable");

  Activate(r, [](Value& b) {
    b["release"]["artifacts"]["linux-arm64"] = b["release"]["artifacts"]["linux-amd64"];
    b["release"]["artifacts"].erase("linux-amd64");
  });
  EXPECT_EQ(resolve(), "error: installed release does not match this platform");

  // An expired manifest still names the active release: its window is not checked here.
  Activate(r, [](Value& b) {
    b["publishedAt"] = "2020-01-01T00:00:00Z";
    b["expiresAt"] = "2020-01-20T00:00:00Z";
  });
  EXPECT_EQ(resolve(), ReleaseDir(data_, 48) + "/vellastone-pot");

  r.build = 46;
  Activate(r);
  EXPECT_EQ(resolve(), "") << "the running build is newer";

  auto other = testing::MakeKey(dir_.Path());
  ASSERT_TRUE(other);
  auto p = ResolvePortable(data_, "vellastone-pot", other->trust);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "release signature is not trusted");
}

}  // namespace
}  // namespace appupdate
