#include "appupdate/manifest.h"

#include <gtest/gtest.h>

#include <functional>

#include "appupdate/testing.h"
#include "base/digest.h"
#include "base/file.h"

namespace appupdate {
namespace {

using namespace std::chrono_literals;
using base::json::Value;

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = testing::MakeKey(dir_.Path());
    ASSERT_TRUE(k) << k.error().Message();
    key_ = *k;
    archive_ = dir_ / "bundle.zip";
    ASSERT_TRUE(base::WriteFileAtomic(archive_, "not really a zip"));
  }

  Value Body() const { return release_.Body(archive_); }
  std::string Sign(const Value& body) const { return SignText(testing::BodyText(body)); }
  std::string SignText(std::string_view body) const {
    auto env = testing::Sign(key_, body, dir_.Path());
    EXPECT_TRUE(env) << env.error().Message();
    return env.value_or("");
  }
  // The message Decode gives for the signed body, or "" when it is accepted.
  std::string Refusal(const Value& body, bool check_time = true, base::Time now = base::Now()) const {
    auto m = Decode(Sign(body), key_.trust, check_time, now);
    return m ? "" : m.error().Message();
  }

  testpeer::TempDir dir_;
  testing::Key key_;
  testing::TestRelease release_;
  std::string archive_;
};

TEST_F(ManifestTest, ASignedManifestVerifiesAndDecodes) {
  const std::string envelope = Sign(Body());
  auto m = Decode(envelope, key_.trust, true, base::Now());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->schemaVersion, 1);
  EXPECT_EQ(m->release.build, 48);
  EXPECT_EQ(m->release.version, "0.1.46");
  ASSERT_TRUE(m->release.notes);
  EXPECT_EQ(m->release.notes->size(), 2u);
  const Artifact& a = m->release.artifacts.at("linux-amd64");
  EXPECT_EQ(a.files.size(), 5u);
  EXPECT_TRUE(a.files.at("vellastone-pot").executable);
  EXPECT_FALSE(a.files.at("share/notes/readme.txt").executable);

  // Re-indenting the envelope or the signed body keeps the signature; trailing white space is fine.
  auto compact = base::json::Compact(envelope);
  ASSERT_TRUE(compact);
  EXPECT_TRUE(Decode(*compact + " \n\t", key_.trust, true, base::Now()));
  EXPECT_TRUE(Decode(SignText(base::json::Write(Body())), key_.trust, true, base::Now()));
}

TEST_F(ManifestTest, ChangesAndOtherKeysAreNotTrusted) {
  const std::string envelope = Sign(Body());
  auto other = testing::MakeKey(dir_.Path());
  ASSERT_TRUE(other);
  Trust wrong_id = key_.trust;
  wrong_id.keyId = other->trust.keyId;
  Trust short_key = key_.trust;
  short_key.publicKey.pop_back();

  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = envelope;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  struct Case {
    std::string name;
    std::string data;
    Trust trust;
  };
  const std::vector<Case> cases = {
      {"one letter of the body", replaced("Faster start.", "Faster start!"), key_.trust},
      {"one digit of the build", replaced("\"build\": 48", "\"build\": 49"), key_.trust},
      {"a string escape", replaced("Fixes.", "Fixe\\u0073."), key_.trust},
      {"member order",
       replaced("\"minimumUpdater\": 1,\n    \"bindingApi\": 1", "\"bindingApi\": 1,\n    \"minimumUpdater\": 1"),
       key_.trust},
      {"another key", envelope, other->trust},
      {"another key id", envelope, wrong_id},
      {"a trust key of 31 bytes", envelope, short_key},
      {"no signed member", R"({"keyId":"x","signature":""})", key_.trust},
  };
  for (const auto& c : cases) {
    auto m = Decode(c.data, c.trust, true, base::Now());
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().Message(), "release signature is not trusted") << c.name;
  }
}

TEST_F(ManifestTest, TheEnvelopeIsDecodedStrictlyAndAlone) {
  const std::string envelope = Sign(Body());
  auto size_case = [&](size_t size) {
    std::string padded = envelope;
    padded.resize(size, ' ');
    return Decode(padded, key_.trust, true, base::Now());
  };
  EXPECT_TRUE(size_case(524288));
  auto big = size_case(524289);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "release manifest is too large");

  auto extra = Decode(envelope.substr(0, envelope.rfind('}')) + ",\"comment\":\"x\"}", key_.trust, true, base::Now());
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().Message(), "invalid release manifest: json: unknown field \"comment\"");
  auto broken = Decode("{\"signed\":", key_.trust, true, base::Now());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("invalid release manifest: json: ")) << broken.error().Message();
  auto second = Decode(envelope + "{}", key_.trust, true, base::Now());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "unexpected data after manifest");
}

TEST_F(ManifestTest, EveryFieldIsValidated) {
  using Edit = std::function<void(Value&)>;
  auto artifact = [](Value& b) -> Value& { return b["release"]["artifacts"]["linux-amd64"]; };
  auto files = [&](Value& b) -> Value& { return artifact(b)["files"]; };
  auto many_files = [&](Value& b, size_t n) {
    for (size_t i = files(b).size(); i < n; ++i) {
      files(b)["extra/f" + std::to_string(i)] = {{"sha256", std::string(64, 'a')}, {"length", 1}};
    }
  };
  struct Case {
    std::string name;
    Edit edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an unknown member in the body", [](Value& b) { b["release"]["channel"] = "beta"; },
       "unsupported manifest fields: json: unknown field \"release.channel\""},
      {"an unknown member of a file", [&](Value& b) { files(b)["vellastone-pot"]["mode"] = 493; },
       "unsupported manifest fields: json: unknown field \"release.artifacts.linux-amd64.files.vellastone-pot.mode\""},
      {"schema version 2", [](Value& b) { b["schemaVersion"] = 2; }, "unsupported release manifest"},
      {"sequence 0", [](Value& b) { b["sequence"] = 0; }, "unsupported release manifest"},
      {"build 0", [](Value& b) { b["release"]["build"] = 0; }, "unsupported release manifest"},
      {"binding API 0", [](Value& b) { b["release"]["bindingApi"] = 0; }, "unsupported release manifest"},
      {"a two-part version", [](Value& b) { b["release"]["version"] = "0.2"; }, "unsupported release manifest"},
      {"a version of 41 characters", [](Value& b) { b["release"]["version"] = "1.1." + std::string(37, '1'); },
       "unsupported release manifest"},
      {"no publication time", [](Value& b) { b.erase("publishedAt"); }, "invalid release validity period"},
      {"an end before the start", [](Value& b) { std::swap(b["publishedAt"], b["expiresAt"]); },
       "invalid release validity period"},
      {"a window of 32 days and 1 ns",
       [&](Value& b) {
         b["publishedAt"] = "2026-03-01T00:00:00Z";
         b["expiresAt"] = "2026-04-02T00:00:00.000000001Z";
       },
       "invalid release validity period"},
      {"a window of eight thousand years",
       [&](Value& b) {
         b["publishedAt"] = "1000-01-01T00:00:00Z";
         b["expiresAt"] = "9999-01-01T00:00:00Z";
       },
       "invalid release validity period"},
      {"21 notes", [](Value& b) { b["release"]["notes"] = std::vector<std::string>(21, "n"); },
       "invalid release entries"},
      {"no archive", [](Value& b) { b["release"]["artifacts"] = Value::object(); }, "invalid release entries"},
      {"a note of 1001 bytes", [](Value& b) { b["release"]["notes"] = {std::string(1001, 'n')}; },
       "release note exceeds limit"},
      {"an unknown platform", [&](Value& b) { b["release"]["artifacts"]["windows-amd64"] = artifact(b); },
       "unsupported release platform"},
      {"an archive outside releases/", [&](Value& b) { artifact(b)["path"] = "downloads/x.zip"; },
       "invalid release artifact"},
      {"an archive of length 0", [&](Value& b) { artifact(b)["length"] = 0; }, "invalid release artifact"},
      {"an archive hash in upper case", [&](Value& b) { artifact(b)["sha256"] = std::string(64, 'A'); },
       "invalid release artifact"},
      {"3 files",
       [&](Value& b) {
         files(b).erase("share/notes/readme.txt");
         files(b).erase("vellastone-app-update");
       },
       "invalid release artifact"},
      {"513 files", [&](Value& b) { many_files(b, 513); }, "invalid release artifact"},
      {"a file that climbs out", [&](Value& b) { files(b)["../x"] = files(b)["vellastone-pot"]; },
       "invalid artifact file"},
      {"a file of 128 MiB and 1 byte", [&](Value& b) { files(b)["share/notes/readme.txt"]["length"] = 134217729; },
       "invalid artifact file"},
      {"more than 512 MiB in all",
       [&](Value& b) {
         for (const char* n : {"a", "b", "c", "d", "e"}) {
           files(b)[std::string("big/") + n] = {{"sha256", std::string(64, 'a')}, {"length", 134217728}};
         }
       },
       "expanded release exceeds limit"},
      {"no engine worker", [&](Value& b) { files(b).erase("vellastone-engine-worker"); },
       "release is missing vellastone-engine-worker"},
      {"an installer that is not executable", [&](Value& b) { files(b)["vellastone-app-update"].erase("executable"); },
       "release is missing vellastone-app-update"},
      {"a macOS archive without its window",
       [&](Value& b) {
         Value mac = artifact(b);
         Value moved = Value::object();
         for (auto it = mac["files"].begin(); it != mac["files"].end(); ++it) {
           moved["Vellastone.app/Contents/MacOS/" + it.key()] = it.value();
         }
         mac["files"] = moved;
         b["release"]["artifacts"]["darwin-arm64"] = mac;
       },
       "release is missing native window"},
  };
  for (const auto& c : cases) {
    Value body = Body();
    c.edit(body);
    EXPECT_EQ(Refusal(body), c.message) << c.name;
  }
}

TEST_F(ManifestTest, TheValidityWindowAndTheClock) {
  Value body = Body();
  body["publishedAt"] = "2026-03-01T00:00:00Z";
  body["expiresAt"] = "2026-04-02T00:00:00Z";  // exactly 32 days
  const base::Time published = *base::Time::Parse("2026-03-01T00:00:00Z");
  const base::Time expires = *base::Time::Parse("2026-04-02T00:00:00Z");
  EXPECT_EQ(Refusal(body, true, published.Add(1h)), "");
  EXPECT_EQ(Refusal(body, true, published.Add(-300s)), "");
  EXPECT_EQ(Refusal(body, true, published.Add(-301s)), "release manifest has expired or is not yet valid");
  EXPECT_EQ(Refusal(body, true, expires), "release manifest has expired or is not yet valid");
  EXPECT_EQ(Refusal(body, false, expires.Add(24h * 365)), "");
}

TEST_F(ManifestTest, EarlierProgramNamesCountOnlyBeforeBuild35) {
  auto renamed = [&](int64_t build) {
    Value body = Body();
    body["release"]["build"] = build;
    Value& files = body["release"]["artifacts"]["linux-amd64"]["files"];
    for (const char* p : {"pot", "dashboard", "engine-worker", "app-update"}) {
      files[std::string("orlenquist-") + p] = files[std::string("vellastone-") + p];
      files.erase(std::string("vellastone-") + p);
    }
    return body;
  };
  EXPECT_EQ(Refusal(renamed(34)), "");
  EXPECT_EQ(Refusal(renamed(35)), "release is missing vellastone-pot");
  Value half = renamed(34);
  half["release"]["artifacts"]["linux-amd64"]["files"].erase("orlenquist-dashboard");
  EXPECT_EQ(Refusal(half), "release is missing orlenquist-dashboard");
}

TEST_F(ManifestTest, TheCanonicalDigestIgnoresSpellingButNotContent) {
  auto digest = [&](const Value& body) {
    auto m = Decode(Sign(body), key_.trust, false, base::Now());
    EXPECT_TRUE(m) << m.error().Message();
    return m ? CanonicalDigest(*m) : "";
  };
  Value body = Body();
  body["publishedAt"] = "2026-03-01T02:00:00.500+02:00";
  body["expiresAt"] = "2026-03-20T00:00:00Z";
  auto m = Decode(Sign(body), key_.trust, false, base::Now());
  ASSERT_TRUE(m);
  const std::string canonical = base::json::Encode(*m);
  EXPECT_NE(canonical.find("\"publishedAt\":\"2026-03-01T02:00:00.5+02:00\""), std::string::npos) << canonical;
  EXPECT_NE(canonical.find("\"expiresAt\":\"2026-03-20T00:00:00Z\""), std::string::npos) << canonical;

  // Files listed in another order and the same text spelled with an escape give the same digest.
  Value reordered = body;
  Value& files = reordered["release"]["artifacts"]["linux-amd64"]["files"];
  Value backwards = Value::object();
  for (auto it = files.rbegin(); it != files.rend(); ++it) backwards[it.key()] = it.value();
  files = backwards;
  std::string escaped = testing::BodyText(body);
  escaped.replace(escaped.find("Fixes."), 6, "Fixe\\u0073.");
  const std::string d = CanonicalDigest(*m);
  EXPECT_EQ(digest(reordered), d);
  auto me = Decode(SignText(escaped), key_.trust, false, base::Now());
  ASSERT_TRUE(me);
  EXPECT_EQ(CanonicalDigest(*me), d);

  // No notes and an empty list differ; so does any value.
  Value no_notes = body;
  no_notes["release"].erase("notes");
  Value empty_notes = body;
  empty_notes["release"]["notes"] = Value::array();
  EXPECT_NE(digest(no_notes), digest(empty_notes));
  Value later = body;
  later["sequence"] = 2;
  EXPECT_NE(digest(later), d);
}

TEST(OfficialTrust, IsAnEd25519KeyNamedTheWayTheSigningScriptNamesKeys) {
  const Trust t = OfficialTrust();
  ASSERT_EQ(t.publicKey.size(), 32u);
  EXPECT_EQ(t.keyId, base::Sha256Hex(t.publicKey).substr(0, 32));
}

TEST(SafePath, AcceptsOnlyCleanRelativePaths) {
  for (const char* ok : {"releases/x 1.zip", "a", "lib/x-1_2.so", "a.b/c"}) EXPECT_TRUE(SafePath(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"", "/abs", "a//b", "a/", ".", "..", "../x", "a/../b", "a/./b",
                                                         "./a", "a\\b", "c:x", "tab\there", std::string(241, 'a')}) {
    EXPECT_FALSE(SafePath(bad)) << bad;
  }
  EXPECT_TRUE(SafePath(std::string(240, 'a')));
}

TEST(ArtifactURL, KeepsTheServerAndNothingElse) {
  const Artifact a{.path = "releases/x 1.zip"};
  EXPECT_EQ(*ArtifactURL("https://dl.example:8443/app/stable/manifest.json?x=1#f", a),
            "https://dl.example:8443/releases/x%201.zip");
  EXPECT_EQ(*ArtifactURL("https://[::1]/m.json", a), "https://[::1]/releases/x%201.zip");
  for (const char* bad : {"http://dl.example/m.json", "https://user@dl.example/m.json", "https:///m.json", "junk"}) {
    auto u = ArtifactURL(bad, a);
    ASSERT_FALSE(u) << bad;
    EXPECT_EQ(u.error().Message(), "updates require HTTPS");
  }
}

}  // namespace
}  // namespace appupdate
