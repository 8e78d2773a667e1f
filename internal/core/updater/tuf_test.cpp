#include "core/updater/tuf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "base/digest.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/updater/testrepo.h"
#include "core/updater/updater.h"
#include "testpeer/testpeer.h"

namespace core {
namespace {

using base::json::Value;
using namespace std::chrono_literals;

constexpr const char* kBase = "https://repo.test/modules";

Value Parse(std::string_view text) { return *base::json::Parse(text); }

TEST(CanonicalJSON, Forms) {
  struct Case {
    const char* json;
    const char* canonical;
  } cases[] = {
      {R"({"b": 1, "a": [true, false, null], "c": {"z": -5, "y": "x"}})",
       R"({"a":[true,false,null],"b":1,"c":{"y":"x","z":-5}})"},
      {R"({"s": "quote \" back \\ slash / tab \t é"})", "{\"s\":\"quote \\\" back \\\\ slash / tab \t é\"}"},
      {R"({"é": 1, "z": 2, "A": 3, "": 4})", "{\"\":4,\"A\":3,\"z\":2,\"é\":1}"},
      {"18446744073709551615", "18446744073709551615"},
  };
  for (const Case& c : cases) {
    auto got = CanonicalJSON(Parse(c.json));
    ASSERT_TRUE(got) << c.json;
    EXPECT_EQ(*got, c.canonical) << c.json;
  }
  EXPECT_FALSE(CanonicalJSON(Parse(R"({"n": 1.5})")));
  EXPECT_FALSE(CanonicalJSON(Parse("1e3")));
}

// The same documents through Debian's securesystemslib, whose encoder the publishing tools
// sign with.
TEST(CanonicalJSON, AgreesWithSecureSystemsLib) {
  testpeer::TempDir dir;
  const std::string doc =
      R"({"signed": {"_type": "targets", "targets": {"a/b.zip": {"length": 0, "hashes": {"sha256": "00"}}},)"
      R"( "names": ["\u0001ctl", "\u00e9t\u00e9", "\ud83d\ude00", "tab\tnl\n", "q\"b\\"], "n": -12,)"
      R"( "deep": {"z": {"y": [1, {"b": 2, "a": 1}]}, "Z": null, "ä": true}}})";
  ASSERT_TRUE(base::WriteFileAtomic(dir / "doc.json", doc));
  auto out = base::RunCommand({testpeer::kPython, "-c",
                               "import json,sys\nfrom securesystemslib.formats import encode_canonical\n"
                               "sys.stdout.buffer.write(encode_canonical(json.load(open(sys.argv[1]))).encode())",
                               dir / "doc.json"},
                              20s, 1 << 20);
  ASSERT_TRUE(out && out->status.Success()) << (out ? out->status.Describe() : out.error().Message());
  EXPECT_EQ(*CanonicalJSON(Parse(doc)), out->out);
}

// A root made by the publishing script (securesystemslib's keys, key ids and signatures) is
// accepted; one changed key byte breaks its signature.
TEST(TrustedRoot, MadeBySecureSystemsLib) {
  testpeer::TempDir dir;
  auto out = base::RunCommand({testpeer::kPython, testpeer::SourcePath("scripts/module-repo-root.py"), "--keys",
                               dir / "keys", "--expires", "2030-01-01T00:00:00Z", "--out", dir / "root.json"},
                              30s, 1 << 20);
  ASSERT_TRUE(out && out->status.Success()) << (out ? out->status.Describe() : out.error().Message());
  const std::string root = *base::ReadFileLimited(dir / "root.json", 1 << 20, "");
  TufSettings settings{.metadataURL = "https://repo.test/metadata/",
                       .targetsURL = "https://repo.test/targets/",
                       .metadataDir = dir / "metadata",
                       .targetsDir = dir / "downloads",
                       .fetch = FolderFetch("https://repo.test", dir.Path())};
  EXPECT_TRUE(TufClient::New(settings, root));

  Value changed = Parse(root);
  std::string keyid = changed["signed"]["roles"]["timestamp"]["keyids"][0];
  std::string pub = changed["signed"]["keys"][keyid]["keyval"]["public"];
  pub[0] = pub[0] == '0' ? '1' : '0';
  changed["signed"]["keys"][keyid]["keyval"]["public"] = pub;
  auto refused = TufClient::New(settings, base::json::Write(changed));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "trusted root: root signatures: 0 of the 1 required are valid");
}

TEST(TrustedRoot, BuiltIn) {
  const Value root = Parse(BuiltinTrustedRoot());
  const Value& s = root["signed"];
  EXPECT_EQ(s["spec_version"], "1.0.31");
  EXPECT_EQ(s["version"], 1);
  EXPECT_EQ(s["consistent_snapshot"], false);
  EXPECT_EQ(root["signatures"].size(), 1u);
  EXPECT_EQ(s["keys"].size(), 4u);
  for (const char* role : {"root", "targets", "snapshot", "timestamp"}) {
    ASSERT_TRUE(s["roles"].contains(role)) << role;
    EXPECT_EQ(s["roles"][role]["threshold"], 1);
    ASSERT_EQ(s["roles"][role]["keyids"].size(), 1u);
    EXPECT_EQ(s["keys"][s["roles"][role]["keyids"][0].get<std::string>()]["keytype"], "ed25519");
  }
  testpeer::TempDir dir;
  EXPECT_TRUE(TufClient::New({.metadataURL = "https://repo.test/metadata/",
                              .targetsURL = "https://repo.test/targets/",
                              .metadataDir = dir / "metadata",
                              .targetsDir = dir / "downloads",
                              .fetch = FolderFetch("https://repo.test", dir.Path())},
                             BuiltinTrustedRoot()));
}

// A client of a TestRepo folder whose metadata directory outlives each client, as the updater
// makes a new client at every check.
class TufRepoTest : public ::testing::Test {
 protected:
  TufRepoTest() : repo_(dir_ / "repo") {
    repo_.AddTarget("catalog.json", R"({"schemaVersion":1,"modules":[]})");
    repo_.AddTarget("packages/ssh-1.0.6.zip", "package bytes");
  }

  TufSettings Settings() {
    TufSettings s;
    s.metadataURL = std::string(kBase) + "/metadata/";
    s.targetsURL = std::string(kBase) + "/targets/";
    s.metadataDir = dir_ / "local/metadata";
    s.targetsDir = dir_ / "local/downloads";
    auto folder = FolderFetch(kBase, repo_.Dir());
    s.fetch = [this, folder](const std::string& url, size_t limit) {
      fetched_.push_back(url.substr(std::string(kBase).size()));
      return folder(url, limit);
    };
    return s;
  }

  base::Result<TufClient> Refreshed(std::optional<std::string> root = std::nullopt) {
    auto c = TufClient::New(Settings(), root ? *root : first_root_);
    if (!c) return c;
    if (auto r = c->Refresh(); !r) return std::unexpected(r.error());
    return c;
  }

  testpeer::TempDir dir_;
  TestRepo repo_;
  std::string first_root_ = repo_.Root();
  std::vector<std::string> fetched_;
};

TEST_F(TufRepoTest, RefreshAndDownload) {
  repo_.Publish();
  auto c = Refreshed();
  ASSERT_TRUE(c) << c.error().Message();
  auto info = c->GetTargetInfo("packages/ssh-1.0.6.zip");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->length, 13);
  EXPECT_EQ(info->hashes.at("sha256"), base::Sha256Hex("package bytes"));
  auto file = c->DownloadTarget(*info);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->bytes, "package bytes");
  EXPECT_EQ(file->path, dir_ / "local/downloads/packages%2Fssh-1.0.6.zip");
  EXPECT_EQ(base::ReadFileLimited(file->path, 100, ""), "package bytes");
  EXPECT_EQ(base::Stat(file->path)->st_mode & 0777, 0600u);
  EXPECT_FALSE(c->GetTargetInfo("missing.zip"));
  for (const char* f : {"timestamp.json", "snapshot.json", "targets.json"}) {
    EXPECT_TRUE(base::Exists(dir_ / (std::string("local/metadata/") + f))) << f;
  }

  // Unchanged metadata: only the next root and the timestamp are asked for again.
  fetched_.clear();
  ASSERT_TRUE(Refreshed());
  EXPECT_EQ(fetched_, (std::vector<std::string>{"/metadata/2.root.json", "/metadata/timestamp.json"}));
}

// Each case breaks one thing on the repository side of a published repository; the refresh
// (or the download) refuses it and trusts nothing new.
TEST(TufRefusals, Table) {
  const base::Time past = base::Now().Add(-std::chrono::hours(1));
  auto replace = [](const std::string& path, const std::function<std::string(std::string)>& edit) {
    (void)base::WriteFileAtomic(path, edit(*base::ReadFileLimited(path, 1 << 20, "")));
  };
  struct Case {
    const char* name;
    std::function<void(TestRepo&)> breakIt;
    std::string want;
    bool download = false;
  } cases[] = {
      {"expired timestamp", [&](TestRepo& r) { r.expires["timestamp"] = past; r.Publish(); },
       "timestamp.json: metadata expired at"},
      {"expired snapshot", [&](TestRepo& r) { r.expires["snapshot"] = past; r.Publish(); },
       "snapshot.json: metadata expired at"},
      {"expired targets", [&](TestRepo& r) { r.expires["targets"] = past; r.Publish(); },
       "targets.json: metadata expired at"},
      {"wrong timestamp key", [](TestRepo& r) { r.keys["timestamp"] = {TestKey::Make()}; r.Publish(); },
       "timestamp.json: timestamp signatures: 0 of the 1 required are valid"},
      {"wrong targets key", [](TestRepo& r) { r.keys["targets"] = {TestKey::Make()}; r.Publish(); },
       "targets.json: targets signatures: 0 of the 1 required are valid"},
      {"snapshot changed after signing",
       [&](TestRepo& r) {
         replace(r.MetadataDir() + "/snapshot.json", [](std::string t) { return t.replace(t.find("\n "), 2, "\n\t"); });
       },
       "snapshot.json: sha256 hash mismatch"},
      {"targets signature over other content",
       [&](TestRepo& r) {
         replace(r.MetadataDir() + "/targets.json", [](std::string t) {
           const std::string from = "\"length\": 13";
           return t.replace(t.find(from), from.size(), "\"length\": 14");
         });
       },
       "targets.json: targets signatures: 0 of the 1 required are valid"},
      {"snapshot names another targets version",
       [](TestRepo& r) {
         ++r.targetsVersion;
         const std::string snapshot = *base::ReadFileLimited(r.MetadataDir() + "/snapshot.json", 1 << 20, "");
         const std::string timestamp = *base::ReadFileLimited(r.MetadataDir() + "/timestamp.json", 1 << 20, "");
         r.Publish();
         (void)base::WriteFileAtomic(r.MetadataDir() + "/snapshot.json", snapshot);
         (void)base::WriteFileAtomic(r.MetadataDir() + "/timestamp.json", timestamp);
       },
       "targets.json: version 2 differs from the version 1 the snapshot names"},
      {"tampered target",
       [](TestRepo& r) { (void)base::WriteFileAtomic(r.TargetsDir() + "/packages/ssh-1.0.6.zip", "package bytez"); },
       "download packages/ssh-1.0.6.zip: sha256 hash mismatch", true},
      {"target longer than signed",
       [](TestRepo& r) {
         (void)base::WriteFileAtomic(r.TargetsDir() + "/packages/ssh-1.0.6.zip", "package bytes, and more");
       },
       "download packages/ssh-1.0.6.zip: answer exceeds 13 bytes", true},
      {"target shorter than signed",
       [](TestRepo& r) { (void)base::WriteFileAtomic(r.TargetsDir() + "/packages/ssh-1.0.6.zip", "package"); },
       "download packages/ssh-1.0.6.zip: 7 bytes where 13 were signed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testpeer::TempDir dir;
    TestRepo repo(dir / "repo");
    repo.AddTarget("catalog.json", "{}");
    repo.AddTarget("packages/ssh-1.0.6.zip", "package bytes");
    repo.Publish();
    c.breakIt(repo);
    TufSettings s{.metadataURL = std::string(kBase) + "/metadata/",
                  .targetsURL = std::string(kBase) + "/targets/",
                  .metadataDir = dir / "local/metadata",
                  .targetsDir = dir / "local/downloads",
                  .fetch = FolderFetch(kBase, repo.Dir())};
    auto client = TufClient::New(s, repo.Root());
    ASSERT_TRUE(client);
    auto refreshed = client->Refresh();
    if (!c.download) {
      ASSERT_FALSE(refreshed);
      EXPECT_TRUE(refreshed.error().Message().starts_with(c.want)) << refreshed.error().Message();
      EXPECT_FALSE(client->GetTargetInfo("catalog.json"));
      continue;
    }
    ASSERT_TRUE(refreshed) << refreshed.error().Message();
    auto file = client->DownloadTarget(*client->GetTargetInfo("packages/ssh-1.0.6.zip"));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().Message(), c.want);
    EXPECT_FALSE(base::Exists(dir / "local/downloads/packages%2Fssh-1.0.6.zip"));
  }
}

TEST_F(TufRepoTest, MetadataSizeBounds) {
  repo_.Publish();
  // A timestamp above its 16 KiB bound, and a snapshot longer than the timestamp says.
  const std::string timestamp = *base::ReadFileLimited(repo_.MetadataDir() + "/timestamp.json", 1 << 20, "");
  ASSERT_TRUE(base::WriteFileAtomic(repo_.MetadataDir() + "/timestamp.json", timestamp + std::string(17000, ' ')));
  auto big = Refreshed();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "timestamp.json: answer exceeds 16384 bytes");

  repo_.Publish();
  const std::string snapshot = *base::ReadFileLimited(repo_.MetadataDir() + "/snapshot.json", 1 << 20, "");
  ASSERT_TRUE(base::WriteFileAtomic(repo_.MetadataDir() + "/snapshot.json", snapshot + " "));
  auto longer = Refreshed();
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().Message(), "snapshot.json: answer exceeds " + std::to_string(snapshot.size()) + " bytes");
}

TEST_F(TufRepoTest, Thresholds) {
  TestKey second = TestKey::Make();
  repo_.keys["timestamp"].push_back(second);
  repo_.thresholds["timestamp"] = 2;
  repo_.RotateRoot({});
  repo_.Publish();
  ASSERT_TRUE(Refreshed()) << "both timestamp keys signed";

  // The same key's signature twice counts once.
  Value signed_ts = Parse(*base::ReadFileLimited(repo_.MetadataDir() + "/timestamp.json", 1 << 20, ""))["signed"];
  signed_ts["version"] = 2;
  const TestKey& first = repo_.keys["timestamp"][0];
  ASSERT_TRUE(base::WriteFileAtomic(repo_.MetadataDir() + "/timestamp.json", SignedEnvelope(signed_ts, {&first, &first})));
  auto refused = Refreshed();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "timestamp.json: timestamp signatures: 1 of the 2 required are valid");
}

TEST_F(TufRepoTest, RollbacksAreRefused) {
  repo_.Publish();
  repo_.Bump();  // timestamp, snapshot and targets at version 2
  const std::string old_timestamp = *base::ReadFileLimited(repo_.MetadataDir() + "/timestamp.json", 1 << 20, "");
  repo_.Bump();  // version 3
  ASSERT_TRUE(Refreshed());

  struct Case {
    const char* name;
    std::function<void()> replay;
    std::string want;
  } cases[] = {
      {"an older timestamp",
       [&] { (void)base::WriteFileAtomic(repo_.MetadataDir() + "/timestamp.json", old_timestamp); },
       "timestamp.json: version 2 is older than the trusted version 3"},
      {"a newer timestamp naming an older snapshot",
       [&] {
         repo_.timestampVersion = 4;
         repo_.snapshotVersion = 2;
         repo_.Publish();
       },
       "timestamp.json: snapshot version 2 is older than the trusted version 3"},
      {"a newer snapshot naming older targets",
       [&] {
         repo_.timestampVersion = 4;
         repo_.snapshotVersion = 4;
         repo_.targetsVersion = 1;
         repo_.Publish();
       },
       "snapshot.json: targets.json version 1 is older than the trusted version 3"},
  };
  const std::string trusted = dir_ / "local/metadata";
  const std::string saved = dir_ / "saved";
  std::filesystem::copy(trusted, saved);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(trusted);
    std::filesystem::copy(saved, trusted);
    repo_.timestampVersion = repo_.snapshotVersion = repo_.targetsVersion = 3;
    repo_.Publish();
    c.replay();
    auto refused = Refreshed();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), c.want);
  }
}

TEST_F(TufRepoTest, RootRotation) {
  repo_.Publish();
  ASSERT_TRUE(Refreshed());

  // Version 2 replaces the root and timestamp keys; the repository starts its timestamp over at
  // version 1. The old timestamp no longer verifies under the new root and stops counting.
  repo_.timestampVersion = 5;
  repo_.Publish();
  ASSERT_TRUE(Refreshed());
  const std::vector<TestKey> v1_root = repo_.keys["root"];
  repo_.RotateRoot({"root", "timestamp"});
  repo_.timestampVersion = 1;
  repo_.Publish();
  auto c = Refreshed();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->RootVersion(), 2);
  const std::string genuine = *base::ReadFileLimited(repo_.MetadataDir() + "/2.root.json", 1 << 20, "");
  EXPECT_EQ(base::ReadFileLimited(dir_ / "local/metadata/2.root.json", 1 << 20, ""), genuine);

  // A root once trusted stays: another version 2, signed with the first root key (stolen, say)
  // and naming the thief's timestamp key, is never read.
  const TestKey thief = TestKey::Make();
  Value forged = Parse(genuine)["signed"];
  forged["keys"].erase(forged["roles"]["timestamp"]["keyids"][0].get<std::string>());
  forged["keys"][thief.keyid] = thief.PublicForm();
  forged["roles"]["timestamp"]["keyids"] = Value::array({thief.keyid});
  ASSERT_TRUE(base::WriteFileAtomic(repo_.MetadataDir() + "/2.root.json",
                                    SignedEnvelope(forged, {&v1_root[0], &repo_.keys["root"][0]})));
  const std::vector<TestKey> v2_timestamp = repo_.keys["timestamp"];
  repo_.keys["timestamp"] = {thief};
  repo_.timestampVersion = 2;
  repo_.Publish();
  auto refused = Refreshed();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "timestamp.json: timestamp signatures: 0 of the 1 required are valid");
  ASSERT_TRUE(base::WriteFileAtomic(repo_.MetadataDir() + "/2.root.json", genuine));
  repo_.keys["timestamp"] = v2_timestamp;
  repo_.timestampVersion = 3;
  repo_.Publish();
  ASSERT_TRUE(Refreshed());

  // Version 3 signed only by its own new key: the old root key's signature is missing.
  const std::vector<TestKey> v2_root = repo_.keys["root"];
  repo_.RotateRoot({"root"});
  Value v3 = Parse(*base::ReadFileLimited(repo_.MetadataDir() + "/3.root.json", 1 << 20, ""));
  const TestKey& fresh = repo_.keys["root"][0];
  ASSERT_TRUE(base::WriteFileAtomic(repo_.MetadataDir() + "/3.root.json", SignedEnvelope(v3["signed"], {&fresh})));
  refused = Refreshed();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "3.root.json: root signatures: 0 of the 1 required are valid");

  // A root file whose version is not the next one.
  v3["signed"]["version"] = 4;
  ASSERT_TRUE(base::WriteFileAtomic(repo_.MetadataDir() + "/3.root.json",
                                    SignedEnvelope(v3["signed"], {&v2_root[0], &fresh})));
  refused = Refreshed();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "3.root.json: version 4 where 3 was expected");

  // The newest root has expired.
  v3["signed"]["version"] = 3;
  v3["signed"]["expires"] = "2020-01-01T00:00:00Z";
  ASSERT_TRUE(base::WriteFileAtomic(repo_.MetadataDir() + "/3.root.json",
                                    SignedEnvelope(v3["signed"], {&v2_root[0], &fresh})));
  refused = Refreshed();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "root.json: metadata expired at 2020-01-01T00:00:00Z");
}

TEST_F(TufRepoTest, ConsistentSnapshots) {
  repo_.consistentSnapshot = true;
  repo_.RotateRoot({});
  repo_.Publish();
  // Only the version- and hash-prefixed names exist.
  std::filesystem::remove(repo_.MetadataDir() + "/snapshot.json");
  std::filesystem::remove(repo_.MetadataDir() + "/targets.json");
  std::filesystem::remove(repo_.TargetsDir() + "/packages/ssh-1.0.6.zip");
  auto c = Refreshed(repo_.Root());
  ASSERT_TRUE(c) << c.error().Message();
  auto file = c->DownloadTarget(*c->GetTargetInfo("packages/ssh-1.0.6.zip"));
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->bytes, "package bytes");
  EXPECT_EQ(fetched_.back(), "/targets/packages/" + base::Sha256Hex("package bytes") + ".ssh-1.0.6.zip");
}

TEST_F(TufRepoTest, MalformedMetadata) {
  struct Case {
    const char* name;
    std::function<void(Value&)> change;
    std::string want;
  } cases[] = {
      {"spec version 2", [](Value& s) { s["spec_version"] = "2.0.0"; },
       "timestamp.json: unsupported metadata format version \"2.0.0\""},
      {"wrong type", [](Value& s) { s["_type"] = "snapshot"; },
       "timestamp.json: expected timestamp metadata, found \"snapshot\""},
      {"version 0", [](Value& s) { s["version"] = 0; }, "timestamp.json: version must be at least 1"},
      {"float version", [](Value& s) { s["version"] = 1.5; }, "timestamp.json: version must be an integer"},
      {"no snapshot", [](Value& s) { s["meta"].erase("snapshot.json"); }, "timestamp.json: no snapshot is listed"},
      {"bad expiry", [](Value& s) { s["expires"] = "tomorrow"; }, "timestamp.json: expires: "},
  };
  repo_.Publish();
  const Value original = Parse(*base::ReadFileLimited(repo_.MetadataDir() + "/timestamp.json", 1 << 20, ""))["signed"];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value s = original;
    c.change(s);
    std::vector<const TestKey*> signers = {&repo_.keys["timestamp"][0]};
    std::string text;
    if (CanonicalJSON(s)) {
      text = SignedEnvelope(s, signers);
    } else {
      Value env = Value::object();
      env["signed"] = s;
      env["signatures"] = Value::array();
      text = base::json::Write(env);
    }
    ASSERT_TRUE(base::WriteFileAtomic(repo_.MetadataDir() + "/timestamp.json", text));
    std::filesystem::remove_all(dir_ / "local");
    auto refused = Refreshed();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Message().starts_with(c.want)) << refused.error().Message();
  }
}

}  // namespace
}  // namespace core
