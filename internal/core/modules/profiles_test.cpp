#include "core/modules/profiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/digest.h"
#include "base/file.h"
#include "core/config/bundled.h"
#include "core/config/helpers.h"
#include "core/modules/bundled.h"

namespace core {
namespace {

namespace fs = std::filesystem;

template <class C>
auto& Mod(C& cfg, std::string_view id) {
  for (auto& m : cfg.modules) {
    if (m.id == id) return m;
  }
  ADD_FAILURE() << "no module " << id;
  return cfg.modules.front();
}

// The package defaults that release 0.1.25 shipped for a module.
Module Defaults0125(std::string_view id) {
  std::vector<Module> list;
  EXPECT_TRUE(base::json::Decode(*BundledFile("module-defaults-0.1.25.json"), list, false));
  for (const Module& m : list) {
    if (m.id == id) return m;
  }
  ADD_FAILURE() << "no defaults for " << id;
  return {};
}

class Profiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vs-profiles-XXXXXX";
    dir_ = mkdtemp(tmpl);
    Reopen();
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }
  void Reopen() {
    store_.reset();
    auto s = OpenStore(dir_);
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }
  std::string Setting(const std::string& key) {
    StoreSettings s(*store_);
    auto text = s.Get(key);
    return text ? *text : "";
  }
  // Stores the default configuration changed by edit, marking the one-time migrations done
  // unless `fresh`.
  Config StoreEdited(const std::function<void(Config&)>& edit, bool fresh = false) {
    Config cfg = DefaultConfig();
    edit(cfg);
    EXPECT_TRUE(store_->Set("config", cfg));
    if (!fresh) {
      EXPECT_TRUE(store_->Set("bundled-capabilities-v2", true));
      EXPECT_TRUE(store_->Set("bundled-routing-v3", true));
    }
    return cfg;
  }

  std::string dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(Profiles, AFreshDataDirectoryIsLeftAsItIsAndMigratedOnce) {
  const Config before = store_->Config();
  const std::string text = Setting("config");
  ASSERT_TRUE(AddBundledProfiles(*store_));
  EXPECT_EQ(Setting("config"), text) << "nothing differs from the defaults";
  EXPECT_EQ(store_->Config().revision, before.revision);
  for (const char* flag : {"bundled-capabilities-v2", "bundled-routing-v1", "bundled-routing-v3"}) {
    EXPECT_EQ(Setting(flag), "true") << flag;
  }
  EXPECT_NE(Setting("pre-bundled-capabilities-v2-config"), "");
  EXPECT_NE(Setting("pre-bundled-routing-v3-config"), "");
  EXPECT_EQ(Setting("pre-worker-capacity-v2-config"), "");
  ASSERT_TRUE(AddBundledProfiles(*store_));
  EXPECT_EQ(Setting("config"), text);
}

// Stored built-in profiles of earlier releases move to the catalog's release with the user's own
// changes; others keep theirs. Each upgrade raises the revision once and a second start changes
// nothing.
TEST_F(Profiles, UpgradesCarryTheUsersChangesOver) {
  struct Case {
    std::string name;
    std::function<void(Config&)> edit;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"ssh 1.0.2 with the release's hostname takes the new one",
       [](Config& c) { Mod(c, "ssh") = Defaults0125("ssh"); },
       [](const Config& c) {
         EXPECT_EQ(Mod(c, "ssh").version, "1.0.5");
         EXPECT_EQ(Mod(c, "ssh").persona.at("hostname"), "OpenWrt");
       }},
      {"ssh 1.0.2 with the user's hostname keeps it",
       [](Config& c) {
         Mod(c, "ssh") = Defaults0125("ssh");
         Mod(c, "ssh").persona["hostname"] = "gateway";
         Mod(c, "ssh").name = "Old box";
       },
       [](const Config& c) {
         const Module& m = Mod(c, "ssh");
         EXPECT_EQ(m.version, "1.0.5");
         EXPECT_EQ(m.persona.at("hostname"), "gateway");
         EXPECT_EQ(m.name, "Old box");
       }},
      {"ssh 1.0.2 with a host name that new input may not hold now keeps it",
       [](Config& c) {
         Mod(c, "ssh") = Defaults0125("ssh");
         Mod(c, "ssh").persona["hostname"] = "nas." + std::string(64, 'x') + ".local";
       },
       [](const Config& c) {
         EXPECT_EQ(Mod(c, "ssh").version, "1.0.5");
         EXPECT_EQ(Mod(c, "ssh").persona.at("hostname"), "nas." + std::string(64, 'x') + ".local");
       }},
      {"upnp 1.0.2 on the user's port takes the release that keeps each client's mappings",
       [this](Config& c) {
         // Release 1.0.2 kept mappings for the session only; its defaults were remembered at the
         // starts it ran.
         Module& upnp = Mod(c, "upnp");
         upnp.version = "1.0.2";
         upnp.simulationVersion = 0;
         EXPECT_TRUE(store_->Set("module-defaults/upnp/1.0.2", upnp));
         upnp.endpoints = {{"udp", 1900}, {"tcp", 5000}};
       },
       [](const Config& c) {
         const Module& m = Mod(c, "upnp");
         EXPECT_EQ(m.version, "1.0.3");
         EXPECT_EQ(m.simulationVersion, 1);
         EXPECT_EQ(m.endpoints, (std::vector<Endpoint>{{"udp", 1900}, {"tcp", 5000}}));
       }},
      {"a legacy telnet name and a missing catalog module",
       [](Config& c) {
         Mod(c, "telnet").name = "Legacy device";
         std::erase_if(c.modules, [](const Module& m) { return m.id == "vnc"; });
       },
       [](const Config& c) {
         EXPECT_EQ(Mod(c, "telnet").name, "Telnet");
         EXPECT_EQ(c.modules.back().id, "vnc");
         EXPECT_TRUE(c.modules.back().enabled);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const Config stored = StoreEdited(c.edit);
    ASSERT_TRUE(AddBundledProfiles(*store_));
    const Config after = store_->Config();
    EXPECT_EQ(after.revision, stored.revision + 1);
    c.check(after);
    const std::string text = Setting("config");
    ASSERT_TRUE(AddBundledProfiles(*store_));
    EXPECT_EQ(Setting("config"), text) << "upgraded once";
  }
}

TEST_F(Profiles, ProfilesOfOtherReleasesKeepTheirSettings) {
  for (const char* version : {"1.0.9", "2.0.0"}) {
    SCOPED_TRACE(version);
    TearDown();
    SetUp();
    const Config stored = StoreEdited([&](Config& c) {
      Mod(c, "redis").version = version;
      Mod(c, "redis").persona["hostname"] = "cache-7";
    });
    ASSERT_TRUE(AddBundledProfiles(*store_));
    Config after = store_->Config();
    EXPECT_EQ(after.revision, stored.revision);
    EXPECT_EQ(Mod(after, "redis").version, version);
    EXPECT_EQ(Mod(after, "redis").persona.at("hostname"), "cache-7");
  }
}

// A release whose merge would make the configuration invalid leaves the profile on its release
// and on a preserved copy of its engine, and says so in the update log.
TEST_F(Profiles, AnIncompatibleReleaseIsRetainedOnItsEngine) {
  ASSERT_TRUE(InstallBundledEngines(dir_));
  const std::string installed = dir_ + "/bundled/router.wasm";
  ASSERT_TRUE(fs::exists(installed)) << "the build carries the router engine";
  // Release 1.2.2 as known here had no routing block; 1.2.5 joins "home-web", where dvr's
  // session limit differs.
  Module old = Defaults0125("router");
  old.routing.reset();
  ASSERT_TRUE(store_->Set("module-defaults/router/1.2.2", old));
  const Config stored = StoreEdited([&](Config& c) {
    Mod(c, "router") = old;
    Mod(c, "dvr").limits.maxSessions = 3;
  });
  ASSERT_TRUE(AddBundledProfiles(*store_));
  Config after = store_->Config();
  const Module& router = Mod(after, "router");
  EXPECT_EQ(router.version, "1.2.2");
  EXPECT_FALSE(router.routing);
  EXPECT_FALSE(router.pinned);
  const std::string copy = dir_ + "/bundled-pins/router-" +
                           base::Sha256Hex(*base::ReadFileLimited(installed, 16 << 20, "x")) + ".wasm";
  EXPECT_EQ(router.engineFile, copy);
  EXPECT_EQ(*base::ReadFileLimited(copy, 16 << 20, "x"), *base::ReadFileLimited(installed, 16 << 20, "x"));
  EXPECT_EQ(after.revision, stored.revision + 1);
  const auto log = store_->Updates();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].moduleId, "router");
  EXPECT_EQ(log[0].status, "needs-attention");
  EXPECT_EQ(log[0].message, "Existing profile retained: review settings incompatible with the bundled update");
}

TEST_F(Profiles, PinnedProfilesKeepTheirEngine) {
  Config cfg = DefaultConfig();
  Mod(cfg, "router").pinned = true;
  Mod(cfg, "router").version = "1.2.2";
  Mod(cfg, "dvr").pinned = true;  // the catalog's release: its engine is installed at start
  Mod(cfg, "nas").engineFile = dir_ + "/elsewhere.wasm";
  Mod(cfg, "nas").pinned = true;
  Config none = cfg;
  ASSERT_TRUE(PreserveBundledPins(none, dir_));
  EXPECT_EQ(Mod(none, "router").engineFile, dir_ + "/bundled-pins/router-unavailable.wasm");
  EXPECT_EQ(Mod(none, "dvr").engineFile, "");
  EXPECT_EQ(Mod(none, "nas").engineFile, dir_ + "/elsewhere.wasm");
  EXPECT_FALSE(fs::exists(dir_ + "/bundled-pins/router-unavailable.wasm"));

  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/bundled/router.wasm", "router engine bytes"));
  ASSERT_TRUE(PreserveBundledPins(cfg, dir_));
  const std::string copy = dir_ + "/bundled-pins/router-" + base::Sha256Hex("router engine bytes") + ".wasm";
  EXPECT_EQ(Mod(cfg, "router").engineFile, copy);
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/bundled-pins").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Already preserved: skipped.
  ASSERT_TRUE(PreserveBundledPins(cfg, dir_));
  EXPECT_EQ(Mod(cfg, "router").engineFile, copy);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/bundled-pins"), fs::directory_iterator()), 1);

  // A preserved copy runs only while it holds the bytes its name gives the digest of.
  EXPECT_TRUE(VerifyPreservedEngine(dir_, copy));
  EXPECT_TRUE(VerifyPreservedEngine(dir_, dir_ + "/bundled-pins/router-unavailable.wasm"));
  EXPECT_TRUE(VerifyPreservedEngine(dir_, dir_ + "/bundled/router.wasm"));
  ASSERT_TRUE(base::WriteFileAtomic(copy, "router engine bytez"));
  auto tampered = VerifyPreservedEngine(dir_, copy);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().Message(), "preserved engine copy failed integrity verification");

  Config linked = DefaultConfig();
  Mod(linked, "camera").pinned = true;
  fs::create_symlink(copy, dir_ + "/bundled/camera.wasm");
  auto refused = PreserveBundledPins(linked, dir_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid pinned engine camera");
}

// Engine paths stored by earlier releases, relative ones and absolute ones of this or an earlier
// data directory (copied or moved since), against the data directory /data.
TEST_F(Profiles, StoredEnginePaths) {
  struct Case {
    std::string id, ref, file, want;
  };
  const Case cases[] = {
      {"ssh", "ssh", "old-data/bundled/ssh.wasm", ""},
      {"ssh", "ssh", "other/ssh.wasm", "other/ssh.wasm"},
      {"custom", "", "./x/modules/custom/1.0.0/engine.wasm", "/data/modules/custom/1.0.0/engine.wasm"},
      {"other", "unknown", "bundled/unknown.wasm", "bundled/unknown.wasm"},
      {"ssh", "ssh", "/opt/ssh.wasm", "/opt/ssh.wasm"},
      {"ssh", "ssh", "/data/bundled/ssh.wasm", ""},
      {"ssh", "ssh", "/home/u/d1/bundled/ssh.wasm", ""},
      {"ssh", "ssh", "/home/u/d1/bundled/router.wasm", "/home/u/d1/bundled/router.wasm"},
      {"lab", "", "/home/u/d1/modules/lab/1.0.0/engine.wasm", "/data/modules/lab/1.0.0/engine.wasm"},
      {"redis", "redis", "/home/u/d1/modules/redis/1.0.0/engine.wasm", "/data/modules/redis/1.0.0/engine.wasm"},
      {"lab", "", "/home/u/d1/modules/lab/0.9.0/engine.wasm", "/home/u/d1/modules/lab/0.9.0/engine.wasm"},
      {"lab", "", "/data/modules/lab/1.0.0/engine.wasm", "/data/modules/lab/1.0.0/engine.wasm"},
      {"router", "router", "/home/u/d1/bundled-pins/router-0a1b.wasm", "/data/bundled-pins/router-0a1b.wasm"},
      {"router", "router", "/home/u/d1/bundled-pins/ssh-0a1b.wasm", "/home/u/d1/bundled-pins/ssh-0a1b.wasm"},
  };
  for (const Case& c : cases) {
    Config cfg;
    Module m;
    m.id = c.id;
    m.engineRef = c.ref;
    m.engineFile = c.file;
    m.version = "1.0.0";
    cfg.modules.push_back(m);
    NormalizeStoredEnginePaths(cfg, "/data");
    EXPECT_EQ(cfg.modules[0].engineFile, c.want) << c.id << " " << c.file;
  }
}

// maxSessions 2 that the user did not choose goes back to the default, and members of a shared
// listener follow the smallest value of their listener.
TEST_F(Profiles, DefaultWorkerSessions) {
  StoreSettings settings(*store_);
  auto run = [&](const std::function<void(Config&)>& edit) {
    Config cfg = DefaultConfig();
    edit(cfg);
    EXPECT_TRUE(UpgradeDefaultWorkerSessions(settings, cfg));
    return cfg;
  };
  Config moved = run([&](Config& c) {
    Mod(c, "redis").limits.maxSessions = 2;
    Mod(c, "mqtt").limits.maxSessions = 2;   // no override record: kept
    Mod(c, "vnc").limits.maxSessions = 2;    // the user chose it: kept
    Mod(c, "camera").limits.maxSessions = 2;
    Mod(c, "jenkins").limits.maxSessions = 2;  // user's choice on camera's listener
    ASSERT_TRUE(settings.Set("module-overrides/redis", "{}"));
    ASSERT_TRUE(settings.Set("module-overrides/vnc", R"({"limits":{"maxSessions":2}})"));
    ASSERT_TRUE(settings.Set("module-overrides/camera", R"({"persona":{"hostname":"x"}})"));
    ASSERT_TRUE(settings.Set("module-overrides/jenkins", R"({"limits":{"maxSessions":2}})"));
  });
  EXPECT_EQ(Mod(moved, "redis").limits.maxSessions, 0);
  EXPECT_EQ(Mod(moved, "mqtt").limits.maxSessions, 2);
  EXPECT_EQ(Mod(moved, "vnc").limits.maxSessions, 2);
  EXPECT_EQ(Mod(moved, "camera").limits.maxSessions, 2) << "back to its listener's smallest value";
  EXPECT_EQ(Mod(moved, "onvif").limits.maxSessions, 2) << "a default member follows too";
  const std::string snapshot = Setting("pre-worker-capacity-v2-config");
  Config saved;
  ASSERT_TRUE(base::json::Decode(snapshot, saved, false));
  EXPECT_EQ(Mod(saved, "redis").limits.maxSessions, 2) << "the configuration before the change";
  // Kept once: a later run leaves the first snapshot.
  run([](Config& c) { Mod(c, "redis").limits.maxSessions = 2; });
  EXPECT_EQ(Setting("pre-worker-capacity-v2-config"), snapshot);
}

TEST_F(Profiles, RoutingUpgradeGivesBuiltInProfilesTheCatalogBlock) {
  struct Case {
    std::string name;
    std::function<void(Module&)> edit;
    bool routed;
  } cases[] = {
      {"built-in profile", [](Module&) {}, true},
      {"pinned", [](Module& m) { m.pinned = true; }, false},
      {"own engine file", [](Module& m) { m.engineFile = "/elsewhere/router.wasm"; }, false},
      {"own rules", [](Module& m) { m.httpRules = "version: 1\n"; }, false},
      {"own rules file", [](Module& m) { m.files["http-routes.yaml"] = "version: 1\n"; }, false},
      {"other publisher", [](Module& m) { m.publisher = "Local profile"; }, false},
      {"another major release", [](Module& m) { m.version = "2.0.0"; }, false},
      {"datagrams only", [](Module& m) { m.endpoints = {{"udp", 8080}}; }, false},
      {"a stored host name that new input may not hold now",
       [](Module& m) { m.persona["hostname"] = "router\xc2\x85" "home"; }, true},
  };
  for (const Case& c : cases) {
    Config cfg = DefaultConfig();
    Mod(cfg, "router").routing.reset();
    c.edit(Mod(cfg, "router"));
    UpgradeBundledRouting(cfg, dir_);
    EXPECT_EQ(Mod(cfg, "router").routing.has_value(), c.routed) << c.name;
  }
  // A block that would break the configuration is taken back.
  Config cfg = DefaultConfig();
  Mod(cfg, "router").routing.reset();
  Mod(cfg, "router").limits.maxSessions = 3;
  UpgradeBundledRouting(cfg, dir_);
  EXPECT_FALSE(Mod(cfg, "router").routing);
}

}  // namespace
}  // namespace core
