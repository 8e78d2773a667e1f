// What a start does to the data directory before any decoy runs: the built-in engines are checked
// against the carried integrity list and a damaged one is replaced, and stored profiles of an
// earlier release are upgraded once.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "base/digest.h"
#include "support/decoy_fixture.h"

namespace {

namespace json = base::json;
using namespace std::chrono_literals;

class BundledStart : public testsupport::DecoyTest {
 protected:
  // One query on the service's database with the sqlite3 tool, while the service is stopped.
  std::string SQL(const std::string& statement) {
    auto r = base::RunCommand({"sqlite3", data_ + "/brellow.db", statement}, 10s, 4 << 20);
    EXPECT_TRUE(r && r->status.code == 0) << statement;
    return r ? r->out : "";
  }
  std::string Setting(const std::string& key) { return SQL("SELECT value FROM settings WHERE key='" + key + "'"); }
  void SetSetting(const std::string& key, const json::Value& value) {
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/setting.json", json::Write(value)));
    SQL("UPDATE settings SET value=readfile('" + root_ + "/setting.json') WHERE key='" + key + "'");
  }
  std::string Read(const std::string& path) {
    auto bytes = base::ReadFileLimited(path, 16 << 20, "too large");
    EXPECT_TRUE(bytes) << path;
    return bytes ? *bytes : "";
  }
  std::string Ping() {
    auto r = base::RunCommand({"redis-cli", "-p", "16379", "PING"}, 10s, 4096);
    return r ? r->out : "";
  }
};

// The installed cache engine damaged while the service was stopped: the next start finds it by
// its digest and puts the carried engine back before the decoy opens.
TEST_F(BundledStart, ADamagedEngineIsReplacedBeforeItRuns) {
  Start();
  ASSERT_EQ(Enable({{"redis", {{"tcp", 16379}}}}).status, 200);
  ASSERT_EQ(Ping(), "PONG\n");
  Stop();
  const std::string engine = data_ + "/bundled/redis.wasm";
  const std::string intact = Read(engine);
  std::string damaged = intact;
  damaged[damaged.size() / 2] ^= 0x5a;
  ASSERT_TRUE(base::WriteFileAtomic(engine, damaged));
  struct stat before {};
  ASSERT_EQ(::stat(engine.c_str(), &before), 0);

  Start();
  EXPECT_EQ(base::Sha256Hex(Read(engine)), base::Sha256Hex(intact));
  struct stat after {};
  ASSERT_EQ(::stat(engine.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "a fresh file took its place";
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_EQ(Status("redis"), "running: ");
  EXPECT_EQ(Ping(), "PONG\n");
}

// A data directory copied elsewhere and the original renamed: the copy runs its own engines.
// Applied changes store no engine path of a built-in decoy, and a path that an earlier release
// stored is repaired at start.
TEST_F(BundledStart, ACopiedDataDirectoryRunsItsOwnEngines) {
  Start();
  ASSERT_EQ(Enable({{"redis", {{"tcp", 16379}}}}).status, 200);
  Stop();
  // The stored engine files of the decoys that name one.
  auto engine_files = [&] {
    std::vector<std::string> out;
    auto stored = json::Parse(Setting("config"));
    EXPECT_TRUE(stored);
    for (const auto& m : (*stored)["modules"]) {
      if (m.contains("engineFile")) out.push_back(m["engineFile"]);
    }
    return out;
  };
  EXPECT_EQ(engine_files(), std::vector<std::string>{}) << "a built-in decoy keeps no engine file";

  const std::string original = data_;
  auto copied = base::RunCommand({"cp", "-a", original, root_ + "/copy"}, 30s, 4096);
  ASSERT_TRUE(copied && copied->status.Success());
  std::filesystem::rename(original, root_ + "/renamed");
  data_ = root_ + "/copy";
  Start();
  EXPECT_EQ(Status("redis"), "running: ");
  EXPECT_EQ(Ping(), "PONG\n");
  Stop();

  // What an earlier release stored: the original directory's engine path, which exists again.
  std::filesystem::rename(root_ + "/renamed", original);
  auto stored = json::Parse(Setting("config"));
  ASSERT_TRUE(stored);
  json::Value cfg = *stored;
  for (auto& m : cfg["modules"]) m["engineFile"] = original + "/bundled/" + m["id"].get<std::string>() + ".wasm";
  SetSetting("config", cfg);
  Start();
  EXPECT_EQ(Status("redis"), "running: ");
  Stop();
  EXPECT_EQ(engine_files(), std::vector<std::string>{}) << "the earlier release's paths are repaired";
}

// A stored configuration of an earlier release: the cache at 1.0.0 with its old hostname and a
// name of the user's, the shell at 1.0.2, the web interface without its routing block and the
// routing migration not yet done.
TEST_F(BundledStart, StoredProfilesOfAnEarlierReleaseAreUpgradedOnce) {
  Start();
  Stop();
  auto stored = json::Parse(Setting("config"));
  ASSERT_TRUE(stored);
  json::Value cfg = *stored;
  for (auto& m : cfg["modules"]) {
    if (m["id"] == "redis") {
      m["version"] = "1.0.0";
      m["persona"]["hostname"] = "home-cache";
      m["name"] = "Lab cache";
    }
    if (m["id"] == "ssh") {
      m["version"] = "1.0.2";
      m["persona"]["hostname"] = "home-device";
    }
    if (m["id"] == "router") m.erase("routing");
  }
  SetSetting("config", cfg);
  SQL("DELETE FROM settings WHERE key='bundled-routing-v3'");
  const int64_t revision = cfg["revision"];

  Start();
  const json::Value upgraded = Curl("GET", "/api/v1/config").Json();
  EXPECT_EQ(upgraded["revision"], revision + 1);
  for (const auto& m : upgraded["modules"]) {
    if (m["id"] == "redis") {
      EXPECT_EQ(m["version"], "1.0.2");
      EXPECT_EQ(m["persona"]["hostname"], "redis");
      EXPECT_EQ(m["name"], "Lab cache") << "the user's change is kept";
    }
    if (m["id"] == "ssh") {
      EXPECT_EQ(m["version"], "1.0.5");
      EXPECT_EQ(m["persona"]["hostname"], "OpenWrt");
    }
    if (m["id"] == "router") {
      EXPECT_EQ(m["routing"]["group"], "home-web");
    }
  }
  Stop();
  const std::string text = Setting("config");
  EXPECT_EQ(Setting("bundled-routing-v3"), "true\n");
  auto snapshot = json::Parse(Setting("pre-bundled-routing-v3-config"));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["revision"], revision) << "the configuration before the routing upgrade";

  Start();
  Stop();
  EXPECT_EQ(Setting("config"), text) << "a second start rewrites nothing";
}

}  // namespace
