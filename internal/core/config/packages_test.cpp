#include "core/config/packages.h"

#include <map>

#include <gtest/gtest.h>

#include "base/file.h"
#include "core/config/bundled.h"
#include "core/config/helpers.h"

namespace core {
namespace {

using base::json::Value;

class MemorySettings : public ModuleSettings {
 public:
  explicit MemorySettings(std::string dir = "") : dir_(std::move(dir)) {}
  base::Result<std::string> Get(const std::string& key) override {
    const auto it = values.find(key);
    if (it == values.end()) return base::Fail("no such setting");
    return it->second;
  }
  base::Status Set(const std::string& key, const std::string& json) override {
    if (failSets) return base::Fail("disk full");
    values[key] = json;
    return {};
  }
  std::string DataDir() const override { return dir_; }

  std::map<std::string, std::string> values;
  bool failSets = false;

 private:
  std::string dir_;
};

Module Catalog(std::string_view id) {
  for (auto& m : DefaultConfig().modules) {
    if (m.id == id) return m;
  }
  return {};
}

TEST(Versions, FormAndCompatibility) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"1.0.2", "1.0.10", true},  {"1.2.0", "1.1.9", false}, {"1.0.0", "2.0.0", false},
      {"1.0", "1.0.1", false},    {"01.0.1", "1.0.1", true}, {"0.1.45", "0.1.45", true},
      {"0.0.9", "0.1.45", true},  {"0.2.0", "0.1.45", false}, {"1.0.0-beta", "1.0.0", false},
      {"1.0.18446744073709551616", "1.0.1", false}, {"1..1", "1.1.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceCompatible(c.a, c.b), c.want) << c.a << " " << c.b;
  const std::string forty = "1.1." + std::string(36, '1');
  EXPECT_TRUE(RegexpVersion(forty));
  EXPECT_FALSE(RegexpVersion(forty + "1"));
  EXPECT_FALSE(ServiceCompatible(forty + "1", forty + "1"));
  EXPECT_FALSE(RegexpVersion("1.2.x"));
}

TEST(Overrides, RecordOnlyWhatTheUserChanged) {
  const Module defaults = Catalog("camera");
  EXPECT_EQ(SettingsDiff(ProfileValues(defaults), ProfileValues(defaults)), Value::object());

  Module m = defaults;
  m.persona["hostname"] = "garage-cam";
  EXPECT_EQ(base::json::Write(SettingsDiff(ProfileValues(defaults), ProfileValues(m))), R"({"persona":{"hostname":"garage-cam"}})");

  m = defaults;
  m.httpRules.clear();
  m.limits.maxSessions = 4;  // the default, written out: no change
  EXPECT_EQ(base::json::Write(SettingsDiff(ProfileValues(defaults), ProfileValues(m))), R"({"httpRules":null})");

  m = defaults;
  m.endpoints.push_back({"tls", 8443});
  m.commands["id"] = "uid=0";
  const Value diff = SettingsDiff(ProfileValues(defaults), ProfileValues(m));
  EXPECT_EQ(diff["endpoints"].size(), 2u);
  EXPECT_EQ(base::json::Write(diff["commands"]), R"({"id":"uid=0"})");

  Value target = ProfileValues(defaults);
  ApplySettings(target, diff);
  // Applying may reorder members; compare as unordered objects.
  EXPECT_EQ(nlohmann::json::parse(base::json::Write(target)), nlohmann::json::parse(base::json::Write(ProfileValues(m))));
  Value fresh = base::json::Parse(R"({"persona":5})").value();
  ApplySettings(fresh, base::json::Parse(R"({"persona":{"a":"b"},"gone":null})").value());
  EXPECT_EQ(base::json::Write(fresh), R"({"persona":{"a":"b"}})");
}

TEST(PackageDefaults, FoundInEachSourceInOrder) {
  MemorySettings s;
  Module ssh = Catalog("ssh");
  // The catalog.
  auto d = ModuleDefaults(s, ssh);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->persona.Get("hostname"), "OpenWrt");

  // The carried files of earlier releases.
  ssh.version = "1.0.2";
  d = ModuleDefaults(s, ssh);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->persona.Get("hostname"), "home-device");
  ssh.version = "1.0.3";
  EXPECT_EQ(ModuleDefaults(s, ssh).error().Message(),
            "Secure shell needs review: its previous package defaults are unavailable; existing settings and monitoring "
            "were preserved");

  // Stored defaults come first, when they name the same release.
  ssh.version = "1.0.2";
  Module stored = ssh;
  stored.persona["hostname"] = "stored";
  ASSERT_TRUE(RememberModuleDefaults(s, stored));
  EXPECT_EQ(ModuleDefaults(s, ssh)->persona.Get("hostname"), "stored");
  Module other = stored;
  other.persona["hostname"] = "replaced";
  ASSERT_TRUE(RememberModuleDefaults(s, other));
  EXPECT_EQ(ModuleDefaults(s, ssh)->persona.Get("hostname"), "stored");
  // Stored defaults of another release are passed over.
  s.values[ModuleDefaultsKey(ssh)] = R"({"id":"ssh","version":"9.9.9","publisher":"Vellastone"})";
  EXPECT_EQ(ModuleDefaults(s, ssh)->persona.Get("hostname"), "home-device");
}

TEST(PackageDefaults, InstalledReleaseManifest) {
  const std::string dir = ::testing::TempDir() + "/defaults-" + ID();
  MemorySettings s(dir);
  Module m = Catalog("redis");
  m.id = "keyvalue";
  m.version = "2.0.0";
  m.publisher = "Someone";
  m.engineFile = dir + "/modules/keyvalue/2.0.0/engine.wasm";
  ASSERT_TRUE(base::MkdirAll(dir + "/modules/keyvalue/2.0.0", 0700));
  Manifest manifest{.schemaVersion = 1, .abi = 1, .minService = "0.1.0", .module = m};
  manifest.module.persona["hostname"] = "from-manifest";
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/modules/keyvalue/2.0.0/manifest.json", base::json::Encode(manifest)));
  EXPECT_EQ(ModuleDefaults(s, m)->persona.Get("hostname"), "from-manifest");

  // Without an engine file the manifest is not consulted; a version that is no valid form never
  // names a folder.
  Module noFile = m;
  noFile.engineFile.clear();
  EXPECT_FALSE(ModuleDefaults(s, noFile));
  Module escape = m;
  escape.version = "../2.0.0";
  ASSERT_TRUE(base::MkdirAll(dir + "/modules/2.0.0", 0700));
  manifest.module.version = escape.version;
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/modules/2.0.0/manifest.json", base::json::Encode(manifest)));
  EXPECT_FALSE(ModuleDefaults(s, escape));
}

TEST(PackageDefaults, RememberOverridesOfEveryKnownProfile) {
  MemorySettings s;
  Config cfg = DefaultConfig();
  cfg.modules[0].persona["hostname"] = "gateway";
  cfg.modules[1].version = "0.0.1";  // no defaults anywhere: passed over
  ASSERT_TRUE(RememberOverrides(s, cfg));
  EXPECT_EQ(s.values.at("module-overrides/ssh"), R"({"persona":{"hostname":"gateway"}})");
  EXPECT_EQ(s.values.at("module-overrides/adb"), "{}");
  EXPECT_FALSE(s.values.contains("module-overrides/telnet"));
  EXPECT_TRUE(s.values.contains("module-defaults/ssh/1.0.5"));
  s.failSets = true;
  EXPECT_FALSE(RememberOverrides(s, cfg));
}

TEST(MergeModule, NewReleaseKeepsTheUsersChanges) {
  MemorySettings s;
  const Module release = Catalog("ssh");
  Module stored = release;
  stored.version = "1.0.2";
  stored.persona["hostname"] = "home-device";
  stored.enabled = false;
  stored.pinned = true;
  stored.status = "disabled";

  auto merged = MergeModule(s, &stored, true, release);
  ASSERT_TRUE(merged) << merged.error().Message();
  EXPECT_EQ(merged->module.persona.Get("hostname"), "OpenWrt");
  EXPECT_EQ(merged->module.version, "1.0.5");
  EXPECT_FALSE(merged->module.enabled);
  EXPECT_TRUE(merged->module.pinned);
  EXPECT_TRUE(merged->module.status.empty());
  EXPECT_EQ(merged->module.limits, release.limits.Effective());
  EXPECT_EQ(merged->overrides, Value::object());

  stored.persona["hostname"] = "gateway";
  merged = MergeModule(s, &stored, true, release);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->module.persona.Get("hostname"), "gateway");
  EXPECT_EQ(base::json::Write(merged->overrides), R"({"persona":{"hostname":"gateway"}})");

  stored.version = "1.0.3";
  EXPECT_TRUE(MergeModule(s, &stored, true, release).error().Message().starts_with("Secure shell needs review"));

  // A module new to the configuration is the release itself.
  merged = MergeModule(s, nullptr, false, release);
  ASSERT_TRUE(merged);
  EXPECT_FALSE(merged->module.enabled);
  EXPECT_EQ(merged->module.persona, release.persona);
}

TEST(MergeModule, RoutingFollowsTheUserOrTheRelease) {
  MemorySettings s;
  Module release = Catalog("redis");
  Module stored = release;
  stored.routing = engineipc::Routing{.schemaVersion = 1, .group = "mine", .mode = "prefix", .prefixes = {"2a"}};
  auto merged = MergeModule(s, &stored, true, release);
  ASSERT_TRUE(merged);
  ASSERT_TRUE(merged->module.routing);
  EXPECT_EQ(merged->module.routing->group, "mine");

  // The release adds a routing block the profile's defaults lacked.
  release.version = "1.0.9";
  release.routing = engineipc::Routing{.schemaVersion = 1, .group = "theirs", .mode = "http", .fallback = true};
  stored = Catalog("redis");
  merged = MergeModule(s, &stored, true, release);
  ASSERT_TRUE(merged);
  ASSERT_TRUE(merged->module.routing);
  EXPECT_EQ(merged->module.routing->group, "theirs");
}

TEST(BundledFiles, EarlierPackageDefaults) {
  ASSERT_EQ(BundledNames("module-defaults-", ".json"),
            (std::vector<std::string>{"module-defaults-0.1.22.json", "module-defaults-0.1.25.json"}));
  const Config current = DefaultConfig();
  std::vector<Module> older, newer;
  ASSERT_TRUE(base::json::Decode(*BundledFile("module-defaults-0.1.22.json"), older));
  ASSERT_TRUE(base::json::Decode(*BundledFile("module-defaults-0.1.25.json"), newer));
  ASSERT_EQ(older.size(), 29u);
  ASSERT_EQ(newer.size(), 29u);
  int versionsDiffer = 0;
  for (size_t i = 0; i < 29; ++i) {
    // Only versions and personas differ from the catalog, and the per-client mappings of the
    // UPnP gateway, which its release 1.0.3 brought; the two files differ only in versions.
    Module a = older[i], b = newer[i], c = current.modules[i];
    versionsDiffer += a.version != b.version;
    a.version = b.version = c.version = "";
    EXPECT_EQ(a, b) << c.id;
    b.persona = c.persona;
    if (c.id == "upnp") {
      EXPECT_EQ(b.simulationVersion, 0);
      EXPECT_EQ(c.simulationVersion, 1);
      b.simulationVersion = c.simulationVersion;
    }
    EXPECT_EQ(base::json::Encode(b), base::json::Encode(c)) << c.id;
  }
  EXPECT_EQ(versionsDiffer, 16);
  EXPECT_EQ(BundledFile("engines.json").has_value(), true);
}

}  // namespace
}  // namespace core
