#include "core/updater/updater.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "base/digest.h"
#include "base/file.h"
#include "core/config/packages.h"
#include "core/modules/bundled.h"
#include "core/updater/package.h"
#include "core/updater/testrepo.h"
#include "httpclient/httpclient.h"

namespace core {
namespace {

using base::json::Value;
using namespace std::chrono_literals;

const std::string kEngine = std::string("\0asm\1\0\0\0", 8) + "lab engine";

// The service as a test sees it: the configuration in force, decoys whose status the test
// decides, and a record of every reconcile, topic and engine self-test.
class FakeHost : public UpdaterHost {
 public:
  explicit FakeHost(Store& store) : store_(store), in_force_(store.Config()) {}

  Store& UpdaterStore() override { return store_; }
  core::Config Config() override {
    std::lock_guard lock(mu_);
    return in_force_;
  }
  core::Config SnapshotConfig() override {
    core::Config c = Config();
    std::lock_guard lock(mu_);
    for (Module& m : c.modules) {
      auto failing = failing_.find(m.id + "@" + m.version);
      m.status = !m.enabled ? "disabled" : c.monitoringPaused ? "paused" : failing != failing_.end() ? "limited" : "running";
      if (failing != failing_.end() && m.status == "limited") m.detail = failing->second;
    }
    return c;
  }
  std::mutex& ChangeLock() override { return change_; }
  void Reconcile(core::Config cfg) override {
    std::lock_guard lock(mu_);
    in_force_ = std::move(cfg);
    ++reconciles_;
  }
  void Broadcast(const std::string& topic) override {
    std::lock_guard lock(mu_);
    topics_.push_back(topic);
  }
  base::Status ValidateLimits(const std::string& engine, const engineipc::Limits& limits) override {
    std::lock_guard lock(mu_);
    validated_.emplace_back(engine, limits);
    if (!validation_.empty()) return base::Fail(validation_);
    return {};
  }

  // The decoy of that release does not come up, with this detail.
  void Fail(const std::string& release, const std::string& detail) {
    std::lock_guard lock(mu_);
    failing_[release] = detail;
  }
  void SetInForce(core::Config cfg) {
    std::lock_guard lock(mu_);
    in_force_ = std::move(cfg);
  }
  int Reconciles() {
    std::lock_guard lock(mu_);
    return reconciles_;
  }
  std::vector<std::string> Topics() {
    std::lock_guard lock(mu_);
    return topics_;
  }
  std::vector<std::pair<std::string, engineipc::Limits>> Validated() {
    std::lock_guard lock(mu_);
    return validated_;
  }
  std::string validation_;  // a self-test failure text

 private:
  Store& store_;
  std::mutex mu_, change_;
  core::Config in_force_;
  std::map<std::string, std::string> failing_;
  int reconciles_ = 0;
  std::vector<std::string> topics_;
  std::vector<std::pair<std::string, engineipc::Limits>> validated_;
};

Module Builtin(const std::string& id) {
  for (const Module& m : DefaultConfig().modules) {
    if (m.id == id) return m;
  }
  return {};
}

// A repository served over loopback HTTPS, a store, a fake service and the updater under test.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace();
    repo_.emplace(*dir_ / "www/modules/stable");
    auto server = RepoServer::Start(dir_->Path(), *dir_ / "www");
    ASSERT_TRUE(server) << server.error().Message();
    server_.emplace(std::move(*server));
    auto store = OpenStore(*dir_ / "data");
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
    core::Config cfg = store_->Config();
    cfg.onboarded = true;
    cfg.updateMode = "manual";
    cfg.repository = Repository();
    ASSERT_TRUE(store_->Set("config", cfg));
    host_.emplace(*store_);
    ASSERT_TRUE(base::WriteFileAtomic(Data("trusted-root.json"), repo_->Root()));
    updater_.emplace(*host_, diagnostics::Logger{});
  }

  std::string Repository() const { return server_->URL() + "/modules/stable"; }
  std::string Data(const std::string& rel) const { return *dir_ / ("data/" + rel); }
  // A fresh repository, data directory and updater.
  void Reset() {
    updater_.reset();
    host_.reset();
    store_.reset();
    server_.reset();
    repo_.reset();
    dir_.reset();
    published_ = false;
    SetUp();
  }

  // Offers packages in the catalog and publishes the repository (versions one higher).
  struct Offer {
    CatalogEntry entry;
    std::string package;
  };
  void Publish(const std::vector<Offer>& offers, bool bump = true) {
    Catalog c;
    for (const Offer& o : offers) {
      c.modules.push_back(o.entry);
      if (!o.package.empty()) repo_->AddTarget(o.entry.target, o.package);
    }
    repo_->AddTarget("catalog.json", base::json::Encode(c));
    if (bump && published_) {
      repo_->Bump();
    } else {
      repo_->Publish();
    }
    published_ = true;
  }
  static Offer LabOffer(const std::string& version = "1.0.0", std::optional<std::string> engine = kEngine) {
    CatalogEntry e{.id = "lab-echo", .name = "Lab echo", .version = version,
                   .target = "packages/lab-echo-" + version + ".zip", .description = "An echo decoy."};
    return {e, PackageBytes(TestManifest(LabModule(version)), engine)};
  }
  // Offers lab-echo 1.0.0 with other package bytes.
  void PublishPackage(std::string package) {
    Offer o = LabOffer();
    o.package = std::move(package);
    Publish({o});
  }
  static Offer SshOffer(const std::string& version, bool revoked = false) {
    Module m = Builtin("ssh");
    m.version = version;
    CatalogEntry e{.id = "ssh", .name = "Secure shell", .version = version,
                   .target = "packages/ssh-" + version + ".zip", .description = "SSH.", .revoked = revoked};
    return {e, PackageBytes(TestManifest(m), std::nullopt)};
  }

  core::Config Stored() { return store_->Config(); }
  void ChangeStored(const std::function<void(core::Config&)>& change) {
    core::Config cfg = Stored();
    change(cfg);
    ASSERT_TRUE(store_->Set("config", cfg));
    host_->SetInForce(cfg);
  }
  const Module* Find(const core::Config& cfg, const std::string& id) {
    for (const Module& m : cfg.modules) {
      if (m.id == id) return &m;
    }
    return nullptr;
  }
  std::vector<std::string> Notices(const std::string& key) {
    std::vector<std::string> out;
    for (const Delivery& d : store_->Deliveries(false)) {
      if (d.incidentId == "module-" + key) out.push_back(d.payload);
    }
    return out;
  }
  // Makes the next stored configuration whose revision is `revision` fail to save.
  void FailConfigSave(int64_t revision) {
    ASSERT_TRUE(store_->Transact([&](Transaction& tx) -> base::Status {
      auto done = tx.Exec(
          "CREATE TRIGGER fail_config BEFORE INSERT ON settings WHEN NEW.key = 'config' AND "
          "json_extract(NEW.value, '$.revision') = " +
          std::to_string(revision) + " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
      if (!done) return std::unexpected(done.error());
      return {};
    }));
  }
  UpdateRecord Last() {
    auto h = store_->Updates();
    return h.empty() ? UpdateRecord{} : h.front();
  }
  bool Installed(const std::string& id, const std::string& version) {
    return base::Exists(Data("modules/" + id + "/" + version));
  }

  std::optional<testpeer::TempDir> dir_;
  std::optional<TestRepo> repo_;
  std::optional<RepoServer> server_;
  std::unique_ptr<Store> store_;
  std::optional<FakeHost> host_;
  std::optional<ModuleUpdater> updater_;
  bool published_ = false;
};

TEST_F(UpdaterTest, CheckVerifiesAndKeepsTheCatalog) {
  Publish({LabOffer(), SshOffer("1.0.6")});
  ASSERT_TRUE(base::WriteFileAtomic(Data("updates/downloads/stale.zip"), "old"));
  ASSERT_TRUE(updater_->Check());

  UpdaterState s = updater_->State();
  ASSERT_EQ(s.catalog.modules.size(), 2u);
  EXPECT_EQ(s.catalog.modules[0].id, "lab-echo");
  EXPECT_TRUE(s.error.empty());
  EXPECT_FALSE(s.lastCheck.IsZero());
  EXPECT_TRUE(s.configured);
  EXPECT_EQ(s.repository, Repository());
  ASSERT_FALSE(s.history.empty());
  EXPECT_EQ(s.history[0].status, "checked");
  EXPECT_EQ(s.history[0].message, "Verified catalog: 2 modules");
  EXPECT_EQ(host_->Topics(), std::vector<std::string>{"updates"});
  EXPECT_FALSE(base::Exists(Data("updates/downloads/stale.zip")));
  EXPECT_TRUE(base::Exists(Data("updates/metadata/timestamp.json")));
  EXPECT_FALSE(Installed("lab-echo", "1.0.0")) << "manual mode installs nothing";

  // The catalog survives a restart.
  ModuleUpdater again(*host_, diagnostics::Logger{});
  EXPECT_EQ(again.State().catalog.modules.size(), 2u);
  const std::string state = base::json::Encode(ModuleUpdater(*host_, {}).State());
  EXPECT_TRUE(state.starts_with(R"({"catalog":{"schemaVersion":1,"modules":[{"id":"lab-echo")")) << state;
}

TEST_F(UpdaterTest, RepositoryAndTrustRoot) {
  Publish({});
  const std::string configure =
      "configure an HTTPS module repository and its trusted root before checking for updates";
  const std::string no_root = "no publisher trust root is installed; monitoring continues normally";
  ::setenv("VELLASTONE_MODULE_REPOSITORY", Repository().c_str(), 1);
  struct Case {
    std::string repository;
    bool rootFile;
    std::string want;  // "" when the check succeeds
  } cases[] = {
      {"http://127.0.0.1/modules/stable", true, configure},
      {"https://user@127.0.0.1/modules/stable", true, configure},
      {"https:///modules/stable", true, configure},
      {"not a url", true, configure},
      {Repository() + "/", false, no_root},  // not exactly the default: a custom repository
      {Repository() + "/", true, ""},
      {Repository() + "//", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repository);
    ChangeStored([&](core::Config& cfg) { cfg.repository = c.repository; });
    if (!c.rootFile) std::filesystem::remove(Data("trusted-root.json"));
    auto checked = updater_->Check();
    if (c.want.empty()) {
      EXPECT_TRUE(checked) << checked.error().Message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().Message(), c.want);
      EXPECT_EQ(updater_->State().error, c.want);
      EXPECT_EQ(Last().status, "failed");
      EXPECT_EQ(Last().message, c.want);
    }
    ASSERT_TRUE(base::WriteFileAtomic(Data("trusted-root.json"), repo_->Root()));
  }
  // The trailing "/" changes neither the metadata nor the targets URLs.
  for (const std::string& path : server_->Requests()) {
    EXPECT_TRUE(path.starts_with("/modules/stable/metadata/") || path.starts_with("/modules/stable/targets/")) << path;
  }
  EXPECT_EQ(Notices("repository").size(), 1u) << "one notice per 15 minutes";
  EXPECT_NE(Notices("repository").at(0).find("The module update check failed. Existing monitoring continues."),
            std::string::npos);

  // Exactly the default repository takes the built-in root, whose metadata this repository
  // does not carry: the next root is fetched and the timestamp fails its signature.
  ChangeStored([&](core::Config& cfg) { cfg.repository.clear(); });
  std::filesystem::remove_all(Data("updates"));
  auto builtin = updater_->Check();
  ASSERT_FALSE(builtin);
  EXPECT_EQ(builtin.error().Message(), "timestamp.json: timestamp signatures: 0 of the 1 required are valid");
  EXPECT_EQ(updater_->State().repository, Repository());
}

// The repository read as the service reads it, with a deadline of a second in place of 30 s.
base::Result<std::string> QuickFetch(const std::string& url, size_t limit) {
  auto r = httpclient::Do({.url = url, .timeout = 1s, .bodyLimit = limit});
  if (!r) return std::unexpected(r.error());
  if (r->status == 404) return std::unexpected(base::Error("HTTP 404", ENOENT));
  if (r->status != 200) return base::Failf("HTTP {}", r->status);
  return std::move(r->body);
}

// A repository that cannot be reached, one that stops answering (at the TLS greeting or halfway
// through an answer) and one whose certificate fails verification are told apart from one that
// answered wrongly, and a good check forgets them; the state keeps the technical text.
TEST_F(UpdaterTest, SaysWhenTheRepositoryCannotBeReached) {
  Publish({});
  const std::string own_ca = std::getenv("VELLASTONE_CA_FILE");
  std::filesystem::create_directories(*dir_ / "other");
  auto other = testpeer::MakeTestCA(*dir_ / "other");
  ASSERT_TRUE(other) << other.error().Message();
  ModuleUpdater quick(*host_, diagnostics::Logger{}, {}, QuickFetch);
  // A host that takes connections and never answers their TLS greeting: a listener that never
  // accepts.
  auto mute = testpeer::ListenLoopback(4);
  ASSERT_TRUE(mute) << mute.error().Message();
  // A stalled repository is read with a deadline of a second.
  struct Case {
    std::string repository;
    std::string redirect;  // of the timestamp, to another port
    std::string stall;     // a path whose answer stops halfway
    std::string ca;        // the authority trusted in place of the repository's
    bool unreachable = false, stalled = false, unverified = false;
  } cases[] = {
      {.repository = "https://vellastone-test.invalid/modules/stable", .unreachable = true},
      {.repository = "https://127.0.0.1:1/modules/stable", .unreachable = true},
      {.repository = Repository(), .stall = "/modules/stable/metadata/2.root.json", .stalled = true},
      {.repository = "https://127.0.0.1:" + std::to_string(mute->port) + "/modules/stable", .stalled = true},
      {.repository = Repository(), .ca = other->caFile, .unverified = true},
      {.repository = Repository(), .redirect = "https://127.0.0.1:1/modules/stable/metadata/timestamp.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repository + " " + c.stall + c.ca);
    ChangeStored([&](core::Config& cfg) { cfg.repository = c.repository; });
    Value redirects = Value::object();
    if (!c.redirect.empty()) redirects["/modules/stable/metadata/timestamp.json"] = c.redirect;
    ASSERT_TRUE(server_->SetRedirects(redirects));
    ASSERT_TRUE(server_->Stall(c.stall.empty() ? std::vector<std::string>{} : std::vector{c.stall}));
    ::setenv("VELLASTONE_CA_FILE", (c.ca.empty() ? own_ca : c.ca).c_str(), 1);
    std::filesystem::remove_all(Data("updates"));
    ModuleUpdater& updater = c.stalled ? quick : *updater_;
    auto checked = updater.Check();
    ASSERT_FALSE(checked);
    const UpdaterState s = updater.State();
    EXPECT_EQ(s.unreachable, c.unreachable) << s.error;
    EXPECT_EQ(s.stalled, c.stalled) << s.error;
    EXPECT_EQ(s.unverified, c.unverified) << s.error;
    EXPECT_EQ(s.error, checked.error().Message());
    const auto json = base::json::Parse(base::json::Encode(s));
    EXPECT_EQ(json->value("unreachable", !c.unreachable), c.unreachable);
    EXPECT_EQ(json->value("stalled", !c.stalled), c.stalled);
    EXPECT_EQ(json->value("unverified", !c.unverified), c.unverified);
  }
  EXPECT_EQ(updater_->State().error, "timestamp.json: unapproved repository redirect");

  ChangeStored([&](core::Config& cfg) { cfg.repository = "https://127.0.0.1:1/modules/stable"; });
  ASSERT_FALSE(updater_->Check());
  EXPECT_EQ(updater_->State().error, "2.root.json: Couldn't connect to server");
  ChangeStored([&](core::Config& cfg) { cfg.repository = Repository(); });
  ASSERT_TRUE(server_->SetRedirects(Value::object()));
  ASSERT_TRUE(updater_->Check());
  EXPECT_FALSE(updater_->State().unreachable);
  EXPECT_EQ(updater_->State().error, "");
  ASSERT_TRUE(quick.Check());
  EXPECT_FALSE(quick.State().stalled);
}

TEST_F(UpdaterTest, Redirects) {
  Publish({});
  const std::string ts = "/modules/stable/metadata/timestamp.json";
  const std::string port = std::to_string(server_->Port());
  struct Case {
    const char* name;
    Value redirects;
    bool followed;
  } cases[] = {
      {"three within the host", {{ts, "/r1"}, {"/r1", "https://127.0.0.1:" + port + "/r2"}, {"/r2", ts + "?x"}}, true},
      {"a fourth", {{ts, "/r1"}, {"/r1", "/r2"}, {"/r2", "/r3"}, {"/r3", ts + "?x"}}, false},
      {"another host", {{ts, "https://localhost:" + port + ts + "?x"}}, false},
      {"another port", {{ts, "https://127.0.0.1:1" + ts}}, false},
      {"plain HTTP", {{ts, "http://127.0.0.1:" + port + ts + "?x"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->SetRedirects(c.redirects));
    std::filesystem::remove_all(Data("updates"));
    auto checked = updater_->Check();
    if (c.followed) {
      EXPECT_TRUE(checked) << checked.error().Message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().Message(), "timestamp.json: unapproved repository redirect");
    }
  }
}

TEST_F(UpdaterTest, CatalogBounds) {
  auto with_catalog = [&](const std::string& text) {
    repo_->AddTarget("catalog.json", text);
    repo_->Bump();
    auto checked = updater_->Check();
    return checked ? std::string("ok") : checked.error().Message();
  };
  Publish({});
  const std::string head = R"({"schemaVersion":1,"modules":[],"padding":")";
  EXPECT_EQ(with_catalog(head + std::string((1 << 20) - head.size() - 2, 'x') + "\"}"), "ok");
  EXPECT_EQ(with_catalog(head + std::string((1 << 20) - head.size() - 1, 'x') + "\"}"), "catalog exceeds size limit");
  Catalog many;
  for (int i = 0; i < 257; ++i) many.modules.push_back({.id = "m" + std::to_string(i)});
  EXPECT_EQ(with_catalog(base::json::Encode(many)), "unsupported catalog");
  many.modules.pop_back();
  EXPECT_EQ(with_catalog(base::json::Encode(many)), "ok");
  EXPECT_EQ(with_catalog(R"({"schemaVersion":2,"modules":[]})"), "unsupported catalog");
  EXPECT_EQ(updater_->State().catalog.modules.size(), 256u) << "the last verified catalog stays in use";
}

TEST_F(UpdaterTest, ManualInstallOfANewModule) {
  Publish({LabOffer()});
  const int64_t revision = Stored().revision;
  auto installed = updater_->Install("lab-echo");
  ASSERT_TRUE(installed) << installed.error().Message();

  const core::Config cfg = Stored();
  EXPECT_EQ(cfg.revision, revision + 1);
  const Module* m = Find(cfg, "lab-echo");
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->enabled) << "installed by hand: disabled";
  EXPECT_EQ(m->version, "1.0.0");
  EXPECT_EQ(m->engineFile, Data("modules/lab-echo/1.0.0/engine.wasm"));
  EXPECT_EQ(Find(host_->Config(), "lab-echo")->version, "1.0.0") << "reconciled";

  EXPECT_EQ(base::ReadFileLimited(m->engineFile, 1 << 20, ""), kEngine);
  EXPECT_EQ(base::Stat(m->engineFile)->st_mode & 0777, 0600u);
  EXPECT_EQ(base::Stat(Data("modules/lab-echo/1.0.0"))->st_mode & 0777, 0700u);
  EXPECT_EQ(base::Stat(Data("modules/lab-echo"))->st_mode & 0777, 0700u);
  Manifest manifest;
  ASSERT_TRUE(base::json::Decode(*base::ReadFileLimited(Data("modules/lab-echo/1.0.0/manifest.json"), 1 << 20, ""),
                                 manifest));
  EXPECT_EQ(manifest.module.id, "lab-echo");
  EXPECT_EQ(manifest.engineSha256, base::Sha256Hex(kEngine));
  EXPECT_EQ(base::Stat(Data("modules/lab-echo/1.0.0/manifest.json"))->st_mode & 0777, 0600u);

  // The engine was self-tested from the staging directory, which is gone; so is the package.
  ASSERT_EQ(host_->Validated().size(), 1u);
  EXPECT_TRUE(host_->Validated()[0].first.starts_with(Data("modules/.staging-"))) << host_->Validated()[0].first;
  EXPECT_EQ(host_->Validated()[0].second, m->limits);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Data("modules")), {}), 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Data("updates/downloads")), {}), 1) << "the catalog";

  EXPECT_EQ(Last().status, "installed");
  EXPECT_EQ(Last().message, "Verified and installed module; local settings preserved");
  EXPECT_EQ(Last().moduleId, "lab-echo");
  EXPECT_TRUE(Notices("lab-echo").empty()) << "no new-decoy notice for a disabled module";
  StoreSettings settings(*store_);
  EXPECT_EQ(settings.Get("module-overrides/lab-echo"), "{}");
  EXPECT_TRUE(settings.Get("module-defaults/lab-echo/1.0.0"));
  EXPECT_TRUE(settings.Get("previous-module-lab-echo"));

  // The same version again does nothing.
  const size_t records = store_->Updates().size();
  ASSERT_TRUE(updater_->Install("lab-echo"));
  EXPECT_EQ(store_->Updates().size(), records + 1) << "only the refresh's record";
  EXPECT_EQ(Stored().revision, revision + 1);
}

TEST_F(UpdaterTest, AutomaticCheckInstallsEnabledAndSkipsPinnedAndExcluded) {
  Offer telnet = SshOffer("1.0.6");
  Module t = Builtin("telnet");
  t.version = "1.0.6";
  telnet.entry.id = "telnet";
  telnet.entry.target = "packages/telnet-1.0.6.zip";
  telnet.package = PackageBytes(TestManifest(t), std::nullopt);
  Publish({LabOffer(), SshOffer("1.0.6"), telnet});
  ChangeStored([&](core::Config& cfg) {
    cfg.updateMode = "automatic";
    for (Module& m : cfg.modules) {
      if (m.id == "ssh") m.pinned = true;
      if (m.id == "telnet") m.excluded = true;
    }
  });
  ASSERT_TRUE(updater_->Check());
  const core::Config stored_lab = Stored();
  const Module* lab = Find(stored_lab, "lab-echo");
  ASSERT_NE(lab, nullptr);
  EXPECT_TRUE(lab->enabled);
  ASSERT_EQ(Notices("lab-echo").size(), 1u);
  EXPECT_NE(Notices("lab-echo")[0].find("A new decoy was verified, installed and enabled: Lab echo"), std::string::npos);
  EXPECT_EQ(Find(Stored(), "ssh")->version, "1.0.5") << "pinned profiles are skipped";
  EXPECT_EQ(Find(Stored(), "telnet")->version, "1.0.5") << "excluded profiles are skipped";

  ASSERT_TRUE(updater_->Install("ssh")) << "a manual install updates a pinned profile";
  const core::Config stored_ssh = Stored();
  const Module* ssh = Find(stored_ssh, "ssh");
  EXPECT_EQ(ssh->version, "1.0.6");
  EXPECT_TRUE(ssh->pinned);
}

// An update keeps the user's own settings, and another decoy's host name stored before the rules on new
// input refused it.
TEST_F(UpdaterTest, UpdateKeepsTheUsersSettingsOnTheBuiltinEngine) {
  Publish({SshOffer("1.0.6")});
  const std::string telnet_host = "tv\xc2\x85" "box";
  ChangeStored([&](core::Config& cfg) {
    for (Module& m : cfg.modules) {
      if (m.id == "ssh") m.persona["hostname"] = "gateway";
      if (m.id == "telnet") m.persona["hostname"] = telnet_host;
    }
  });
  auto installed = updater_->Install("ssh");
  ASSERT_TRUE(installed) << installed.error().Message();
  const core::Config stored_ssh = Stored();
  EXPECT_EQ(Find(stored_ssh, "telnet")->persona.at("hostname"), telnet_host);
  const Module* ssh = Find(stored_ssh, "ssh");
  EXPECT_EQ(ssh->version, "1.0.6");
  EXPECT_EQ(ssh->persona.at("hostname"), "gateway");
  EXPECT_TRUE(ssh->enabled);
  EXPECT_TRUE(ssh->engineFile.empty()) << "the built-in engine";
  ASSERT_EQ(host_->Validated().size(), 1u);
  EXPECT_EQ(host_->Validated()[0].first, Data("bundled/ssh.wasm"));
  EXPECT_EQ(host_->Validated()[0].second, ssh->limits);
  EXPECT_EQ(ssh->limits, ssh->limits.Effective()) << "an updated profile has explicit limits";
  EXPECT_EQ(Value::parse(*StoreSettings(*store_).Get("module-overrides/ssh")),
            Value::parse(R"({"persona":{"hostname":"gateway"}})"));
  EXPECT_TRUE(Installed("ssh", "1.0.6"));
  EXPECT_FALSE(base::Exists(Data("modules/ssh/1.0.6/engine.wasm")));
}

// Every refusal leaves the configuration, the release directories and the store's settings
// as they were, and the install route records the failure.
TEST_F(UpdaterTest, RefusedInstallsChangeNothing) {
  const base::Time past = base::Now().Add(-1h);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string id;
    std::string want;  // the start of the failure text
  } cases[] = {
      {"tampered package",
       [&] {
         Publish({LabOffer()});
         std::string pkg = LabOffer().package;
         pkg[pkg.size() / 2] ^= 1;
         ASSERT_TRUE(base::WriteFileAtomic(repo_->TargetsDir() + "/packages/lab-echo-1.0.0.zip", pkg));
       },
       "lab-echo", "download packages/lab-echo-1.0.0.zip: sha256 hash mismatch"},
      {"expired timestamp",
       [&] {
         repo_->expires["timestamp"] = past;
         Publish({LabOffer()});
       },
       "lab-echo", "timestamp.json: metadata expired at"},
      {"rolled-back snapshot",
       [&] {
         Publish({LabOffer()});
         Publish({LabOffer()});
         ASSERT_TRUE(updater_->Check());
         repo_->snapshotVersion -= 1;
         ++repo_->timestampVersion;
         repo_->Publish();
       },
       "lab-echo", "timestamp.json: snapshot version"},
      {"wrong signature",
       [&] {
         repo_->keys["targets"] = {TestKey::Make()};
         Publish({LabOffer()});
       },
       "lab-echo", "targets.json: targets signatures: 0 of the 1 required are valid"},
      {"oversize package", [&] { PublishPackage(std::string((20 << 20) + 1, 'z')); },
       "lab-echo", "package exceeds 20 MiB"},
      {"package longer than signed",
       [&] {
         Publish({LabOffer()});
         ASSERT_TRUE(base::WriteFileAtomic(repo_->TargetsDir() + "/packages/lab-echo-1.0.0.zip",
                                           LabOffer().package + "more"));
       },
       "lab-echo", "download packages/lab-echo-1.0.0.zip: answer exceeds"},
      {"package of another version", [&] { PublishPackage(LabOffer("1.0.1").package); },
       "lab-echo", "package identity differs from catalog"},
      {"invalid package", [&] { PublishPackage("not a zip"); }, "lab-echo", "zip: "},
      {"storage budget",
       [&] {
         ChangeStored([](core::Config& c) { c.moduleBudgetMB = 1; });
         PublishPackage(std::string((1 << 20) + 1, 'z'));
       },
       "lab-echo", "module storage budget reached; existing decoys remain available"},
      {"expanded budget",
       [&] {
         ChangeStored([](core::Config& c) { c.moduleBudgetMB = 1; });
         Publish({LabOffer("1.0.0", std::string(3 << 19, '\0'))});
       },
       "lab-echo", "expanded module exceeds storage budget"},
      {"engine self-test",
       [&] {
         host_->validation_ = "engine self-test failed: engine trapped";
         Publish({LabOffer()});
       },
       "lab-echo", "engine validation failed: engine self-test failed: engine trapped"},
      {"existing release",
       [&] {
         ASSERT_TRUE(base::MkdirAll(Data("modules/lab-echo/1.0.0"), 0700));
         Publish({LabOffer()});
       },
       "lab-echo", "version already exists; immutable releases cannot be replaced"},
      {"revoked", [&] { Offer o = LabOffer(); o.entry.revoked = true; Publish({o}); }, "lab-echo",
       "publisher has revoked this release"},
      {"not offered", [&] { Publish({LabOffer()}); }, "ftp", "module not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    c.prepare();
    const std::string before = base::json::Encode(Stored());
    updater_->InstallTask(c.id);
    EXPECT_EQ(Last().status, "failed");
    EXPECT_EQ(Last().moduleId, c.id);
    EXPECT_TRUE(Last().message.starts_with(c.want)) << Last().message;
    EXPECT_TRUE(base::json::Encode(Stored()) == before) << "the stored configuration changed";
    EXPECT_EQ(host_->Reconciles(), 0);
    EXPECT_EQ(host_->Topics().back(), "updates");
    if (std::string(c.name) != "existing release") {
      EXPECT_FALSE(Installed("lab-echo", "1.0.0"));
    }
    EXPECT_FALSE(StoreSettings(*store_).Get("module-defaults/lab-echo/1.0.0"));
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Data("modules"), ec)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".staging-")) << e.path();
    }
    EXPECT_FALSE(base::Exists(Data("updates/downloads/packages%2Flab-echo-1.0.0.zip")));
  }
}

TEST_F(UpdaterTest, UpdateThatDoesNotComeUpIsRolledBack) {
  Publish({SshOffer("1.0.6")});
  host_->Fail("ssh@1.0.6", "port 22 is in use by another program");
  const core::Config before = Stored();
  auto installed = updater_->Install("ssh");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().Message(), "activation failed: port 22 is in use by another program");

  core::Config after = Stored();
  EXPECT_EQ(after.revision, before.revision + 2) << "the stored revision never goes back";
  after.revision = before.revision;
  EXPECT_TRUE(base::json::Encode(after) == base::json::Encode(before)) << "not the configuration before the install";
  EXPECT_EQ(Find(host_->Config(), "ssh")->version, "1.0.5") << "the previous engine runs again";
  EXPECT_EQ(host_->Reconciles(), 2);
  EXPECT_EQ(Last().status, "rolled-back");
  EXPECT_EQ(Last().message, "New release could not activate; restored the previous working configuration");
  ASSERT_EQ(Notices("ssh").size(), 1u);
  EXPECT_NE(Notices("ssh")[0].find("A module update could not activate. The previous working configuration was restored."),
            std::string::npos);
  EXPECT_FALSE(StoreSettings(*store_).Get("previous-module-ssh"));

  // The release directory stays: the same version cannot be installed again.
  EXPECT_TRUE(Installed("ssh", "1.0.6"));
  auto again = updater_->Install("ssh");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "version already exists; immutable releases cannot be replaced");
}

TEST_F(UpdaterTest, RollbackWhoseSaveFailsIsNotReportedAsRestored) {
  Publish({SshOffer("1.0.6")});
  host_->Fail("ssh@1.0.6", "port 22 is in use by another program");
  const int64_t revision = Stored().revision;
  FailConfigSave(revision + 2);
  auto installed = updater_->Install("ssh");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().Message(),
            "activation failed: port 22 is in use by another program; the previous configuration could not be "
            "restored: database or disk is full");
  EXPECT_EQ(Stored().revision, revision + 1);
  EXPECT_EQ(Find(Stored(), "ssh")->version, "1.0.6");
  EXPECT_EQ(Find(host_->Config(), "ssh")->version, "1.0.6") << "in force as stored";
  EXPECT_EQ(Last().status, "needs-attention");
  for (const UpdateRecord& r : store_->Updates()) EXPECT_NE(r.status, "rolled-back");
  ASSERT_EQ(Notices("ssh").size(), 1u);
  EXPECT_NE(Notices("ssh")[0].find("A module update needs attention: Secure shell"), std::string::npos);
}

TEST_F(UpdaterTest, NewModuleThatDoesNotComeUpStaysInstalled) {
  Publish({LabOffer()});
  ChangeStored([](core::Config& c) { c.updateMode = "automatic"; });
  host_->Fail("lab-echo@1.0.0", "port 10023 is in use by another program");
  ASSERT_TRUE(updater_->Check());
  EXPECT_TRUE(Find(Stored(), "lab-echo")->enabled);
  EXPECT_EQ(Last().status, "needs-attention");
  EXPECT_EQ(Last().message, "port 10023 is in use by another program");
  EXPECT_TRUE(Notices("lab-echo").empty());
}

TEST_F(UpdaterTest, InstallWhileMonitoringIsPaused) {
  Publish({LabOffer()});
  ChangeStored([](core::Config& c) {
    c.updateMode = "automatic";
    c.monitoringPaused = true;
  });
  ASSERT_TRUE(updater_->Check());
  EXPECT_EQ(Last().status, "installed");
  EXPECT_EQ(Last().message, "Verified and installed module; monitoring remains paused");
  EXPECT_TRUE(StoreSettings(*store_).Get("previous-module-lab-echo"));
}

TEST_F(UpdaterTest, AutomaticInstallFailureNeedsAttention) {
  PublishPackage(LabOffer("1.0.1").package);
  ChangeStored([](core::Config& c) { c.updateMode = "automatic"; });
  ASSERT_TRUE(updater_->Check()) << "the check itself succeeded";
  EXPECT_EQ(Last().status, "needs-attention");
  EXPECT_EQ(Last().moduleId, "lab-echo");
  EXPECT_EQ(Last().version, "1.0.0");
  EXPECT_EQ(Last().message, "package identity differs from catalog");
  ASSERT_EQ(Notices("lab-echo").size(), 1u);
  EXPECT_NE(Notices("lab-echo")[0].find("A module update needs attention: Lab echo"), std::string::npos);
}

TEST_F(UpdaterTest, RevocationStopsTheRelease) {
  Publish({SshOffer("1.0.5", true)});
  const int64_t revision = Stored().revision;
  ASSERT_TRUE(updater_->Check());
  EXPECT_FALSE(Find(Stored(), "ssh")->enabled);
  EXPECT_EQ(Stored().revision, revision + 1);
  EXPECT_FALSE(Find(host_->Config(), "ssh")->enabled) << "reconciled";
  bool recorded = false;
  for (const UpdateRecord& r : store_->Updates()) {
    if (r.status == "needs-attention" && r.moduleId == "ssh") {
      recorded = true;
      EXPECT_EQ(r.version, "1.0.5");
      EXPECT_EQ(r.message, "Publisher revoked this installed release; its listeners were stopped");
    }
  }
  EXPECT_TRUE(recorded);
  ASSERT_EQ(Notices("ssh").size(), 1u);
  EXPECT_NE(Notices("ssh")[0].find("The publisher revoked an installed module. Its listeners were stopped: Secure shell"),
            std::string::npos);

  // Enabled again by the user, it is turned off again at the next check.
  ChangeStored([](core::Config& c) {
    for (Module& m : c.modules) m.enabled = m.enabled || m.id == "ssh";
  });
  ASSERT_TRUE(updater_->Check());
  EXPECT_FALSE(Find(Stored(), "ssh")->enabled);
}

TEST_F(UpdaterTest, RevocationWhoseSaveFailsIsReportedAsAFailure) {
  Publish({SshOffer("1.0.5", true)});
  FailConfigSave(Stored().revision + 1);
  ASSERT_TRUE(updater_->Check());
  EXPECT_TRUE(Find(Stored(), "ssh")->enabled);
  EXPECT_TRUE(Find(host_->Config(), "ssh")->enabled);
  EXPECT_EQ(host_->Reconciles(), 0);
  bool failed = false;
  for (const UpdateRecord& r : store_->Updates()) {
    EXPECT_NE(r.message, "Publisher revoked this installed release; its listeners were stopped");
    if (r.status == "failed" && r.moduleId == "ssh") {
      failed = true;
      EXPECT_EQ(r.message,
                "Publisher revoked this installed release, but the configuration that stops it could not be saved: "
                "database or disk is full");
    }
  }
  EXPECT_TRUE(failed);
  ASSERT_EQ(Notices("ssh").size(), 1u);
  EXPECT_NE(Notices("ssh")[0].find("A module update needs attention: Secure shell"), std::string::npos);
}

// A fetch that holds the timestamp until released, so that a check stays in progress.
class HeldFetch {
 public:
  TufFetch Wrap(TufFetch inner) {
    return [this, inner](const std::string& url, size_t limit) {
      if (url.ends_with("/timestamp.json")) {
        std::unique_lock lock(mu_);
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }
      return inner(url, limit);
    };
  }
  void WaitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, released_ = false;
};

TEST_F(UpdaterTest, StateAnswersWhileACheckRuns) {
  Publish({LabOffer()});
  HeldFetch held;
  ModuleUpdater updater(*host_, {}, {}, held.Wrap(FolderFetch(Repository(), repo_->Dir())));
  auto check = std::async(std::launch::async, [&] { return updater.Check(); });
  held.WaitHeld();
  auto state = std::async(std::launch::async, [&] { return updater.State(); });
  ASSERT_EQ(state.wait_for(10s), std::future_status::ready) << "the state read waited for the check";
  EXPECT_FALSE(state.get().lastCheck.IsZero()) << "the running check's start is shown";

  // An install asked for during the check waits for it.
  auto install = std::async(std::launch::async, [&] { return updater.Install("lab-echo"); });
  EXPECT_EQ(install.wait_for(200ms), std::future_status::timeout);
  held.Release();
  EXPECT_TRUE(check.get());
  auto installed = install.get();
  EXPECT_TRUE(installed) << installed.error().Message();
}

TEST(UpdateChecks, Switch) {
  struct Case {
    const char* value;
    bool disabled;
  } cases[] = {{"1", true}, {"true", false}, {"yes", false}, {"0", false}, {"", false}, {nullptr, false}};
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("VELLASTONE_DISABLE_UPDATE_CHECKS", c.value, 1);
    } else {
      ::unsetenv("VELLASTONE_DISABLE_UPDATE_CHECKS");
    }
    EXPECT_EQ(UpdateChecksDisabled(), c.disabled) << (c.value ? c.value : "unset");
  }
}

TEST_F(UpdaterTest, PeriodicTask) {
  Publish({});
  for (const char* value : {"1", "true"}) {
    SCOPED_TRACE(value);
    ::setenv("VELLASTONE_DISABLE_UPDATE_CHECKS", value, 1);
    ModuleUpdater updater(*host_, {});
    std::stop_source stop;
    std::jthread task([&] { updater.Run(stop.get_token(), {.first = 1ms, .period = 20ms, .jitter = 0s}); });
    const bool checked = testpeer::WaitUntil([&] { return !updater.State().lastCheck.IsZero(); }, 1s);
    EXPECT_EQ(checked, std::string(value) != "1");
    stop.request_stop();
  }
}

}  // namespace
}  // namespace core
