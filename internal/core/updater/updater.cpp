#include "core/updater/updater.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "base/file.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/sync.h"
#include "core/config/helpers.h"
#include "core/config/packages.h"
#include "core/config/validate.h"
#include "core/modules/bundled.h"
#include "core/notify/notify.h"
#include "core/updater/package.h"
#include "httpclient/httpclient.h"

namespace core {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMakerRepository = "https://downloads.vellastone.app/modules/stable";
constexpr size_t kMaxRootBytes = 1 << 20;
constexpr size_t kMaxTargetsMetadataBytes = 4 << 20;
constexpr int64_t kMaxCatalogBytes = 1 << 20;
constexpr size_t kMaxCatalogModules = 256;
constexpr int kMaxRequests = 4;

constexpr const char* kNoticeRepository = "The module update check failed. Existing monitoring continues.";
constexpr const char* kNoticeAttention = "A module update needs attention: ";
constexpr const char* kNoticeRevoked = "The publisher revoked an installed module. Its listeners were stopped: ";
constexpr const char* kNoticeNewDecoy = "A new decoy was verified, installed and enabled: ";
constexpr const char* kNoticeRolledBack =
    "A module update could not activate. The previous working configuration was restored.";

std::string EffectivePort(const httpclient::URL& u) { return u.port.empty() ? "443" : u.port; }

// A redirect target the repository client may follow: HTTPS on exactly the repository's host
// and port.
std::optional<std::string> ApprovedRedirect(const std::string& from, const std::string& location,
                                            const httpclient::URL& repository) {
  auto resolved = httpclient::ResolveURL(from, location);
  if (!resolved) return std::nullopt;
  std::string text = std::move(*resolved);
  auto u = httpclient::ParseURL(text);
  if (!u || u->scheme != "https" || u->userinfo || base::ToLower(u->host) != base::ToLower(repository.host) ||
      EffectivePort(*u) != EffectivePort(repository)) {
    return std::nullopt;
  }
  return text;
}

// The repository's HTTP client: 30 s per exchange, redirects only within the repository's host
// and only while fewer than four requests of the chain were made, no request after the stop.
TufFetch RepositoryFetch(httpclient::URL repository, std::stop_token stop) {
  return [repository, stop](const std::string& url, size_t limit) -> base::Result<std::string> {
    std::string current = url;
    for (int requests = 1;; ++requests) {
      if (stop.stop_requested()) return base::Fail("the service is stopping");
      httpclient::Request req;
      req.url = current;
      req.timeout = 30s;
      req.bodyLimit = limit + 1;
      auto resp = httpclient::Do(req);
      if (!resp) return std::unexpected(resp.error());
      const int status = resp->status;
      if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
        const std::string location = resp->Header("Location");
        std::optional<std::string> next;
        if (requests < kMaxRequests && !location.empty()) next = ApprovedRedirect(current, location, repository);
        if (!next) return base::Fail("unapproved repository redirect");
        current = std::move(*next);
        continue;
      }
      if (status == 403 || status == 404) return std::unexpected(base::Error(fmt::format("HTTP {}", status), ENOENT));
      if (status != 200) return base::Failf("HTTP {}", status);
      if (resp->truncated || resp->body.size() > limit) return base::Failf("answer exceeds {} bytes", limit);
      return std::move(resp->body);
    }
  };
}

// The bytes of the regular files below dir (links are not followed); a missing dir holds none.
int64_t InstalledBytes(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  int64_t total = 0;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::regular) {
      const auto size = it->file_size(sec);
      if (!sec) total += static_cast<int64_t>(size);
    }
  }
  return total;
}

void RemoveFilesIn(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->symlink_status(sec).type() != fs::file_type::directory) fs::remove(it->path(), sec);
  }
}

// Removes a path and everything below it when it goes out of scope, unless kept.
class RemoveOnExit {
 public:
  RemoveOnExit() = default;
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  void Set(std::string path) { path_ = std::move(path); }
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

const CatalogEntry* FindEntry(const Catalog& c, const std::string& id) {
  for (const CatalogEntry& e : c.modules) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

Module* FindModule(core::Config& cfg, const std::string& id) {
  for (Module& m : cfg.modules) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

}  // namespace

std::string DefaultRepository() {
  const char* v = std::getenv("VELLASTONE_MODULE_REPOSITORY");
  return v != nullptr && *v != '\0' ? v : kMakerRepository;
}

bool UpdateChecksDisabled() {
  const char* v = std::getenv("VELLASTONE_DISABLE_UPDATE_CHECKS");
  return v != nullptr && std::string_view(v) == "1";
}

ModuleUpdater::ModuleUpdater(UpdaterHost& host, diagnostics::Logger log, std::stop_token stop, TufFetch fetch)
    : host_(host), log_(std::move(log)), stop_(std::move(stop)), fetch_(std::move(fetch)) {
  Catalog stored;
  if (host_.UpdaterStore().Get("catalog", stored)) catalog_ = std::move(stored);
}

void ModuleUpdater::Run(std::stop_token stop, const UpdateSchedule& schedule) {
  if (!base::SleepFor(stop, schedule.first)) return;
  std::mt19937_64 rng(std::random_device{}());
  for (;;) {
    if (!UpdateChecksDisabled()) (void)Check();
    std::chrono::nanoseconds wait = schedule.period;
    if (schedule.jitter.count() > 0) {
      wait += std::chrono::seconds(std::uniform_int_distribution<int64_t>(0, schedule.jitter.count() - 1)(rng));
    }
    if (!base::SleepFor(stop, wait)) return;
  }
}

void ModuleUpdater::Log(std::string module_id, std::string version, std::string status, std::string message) {
  UpdateRecord r;
  r.moduleId = std::move(module_id);
  r.version = std::move(version);
  r.status = std::move(status);
  r.message = std::move(message);
  host_.UpdaterStore().LogUpdate(std::move(r));
}

void ModuleUpdater::Notice(std::string_view key, std::string_view text) {
  ModuleNotice(host_.UpdaterStore(), host_.Config(), key, text);
}

UpdaterState ModuleUpdater::State() {
  UpdaterState s;
  {
    std::lock_guard lock(state_mu_);
    s.catalog = catalog_;
    s.lastCheck = last_check_;
    s.error = error_;
    s.unreachable = failure_ == httpclient::Failure::kUnreached;
    s.stalled = failure_ == httpclient::Failure::kStalled;
    s.unverified = failure_ == httpclient::Failure::kUnverified;
  }
  const std::string configured = host_.Config().repository;
  s.repository = configured.empty() ? DefaultRepository() : configured;
  s.history = host_.UpdaterStore().Updates();
  return s;
}

base::Status ModuleUpdater::Check() {
  std::lock_guard op(mu_);
  {
    std::lock_guard lock(state_mu_);
    last_check_ = Now();
  }
  if (base::Status refreshed = Refresh(); !refreshed) {
    const std::string text = refreshed.error().Message();
    log_.Record("modules.failed");
    {
      std::lock_guard lock(state_mu_);
      error_ = text;
      failure_ = httpclient::FailureOf(refreshed.error());
    }
    Notice("repository", kNoticeRepository);
    Log("", "", "failed", text);
    host_.Broadcast("updates");
    return refreshed;
  }
  Catalog catalog;
  {
    std::lock_guard lock(state_mu_);
    error_.clear();
    failure_ = httpclient::Failure::kOther;
    catalog = catalog_;
  }
  log_.Record("modules.checked", {.count = static_cast<int64_t>(catalog.modules.size())});
  ApplyRevocations();
  host_.Broadcast("updates");

  const core::Config cfg = host_.Config();
  if (!cfg.onboarded || cfg.updateMode != "automatic") return {};
  for (const CatalogEntry& entry : catalog.modules) {
    if (stop_.stop_requested()) break;
    if (entry.revoked) continue;
    if (base::Status installed = InstallLocked(entry.id, true); !installed) {
      Notice(entry.id, kNoticeAttention + entry.name);
      Log(entry.id, entry.version, "needs-attention", installed.error().Message());
      host_.Broadcast("updates");
    }
  }
  return {};
}

base::Status ModuleUpdater::Refresh() {
  const core::Config cfg = host_.Config();
  const std::string repository = cfg.repository.empty() ? DefaultRepository() : cfg.repository;
  auto url = httpclient::ParseURL(repository);
  if (!url || url->scheme != "https" || url->host.empty() || url->userinfo) {
    return base::Fail("configure an HTTPS module repository and its trusted root before checking for updates");
  }
  const std::string data = host_.UpdaterStore().Dir();
  std::string root;
  if (repository == DefaultRepository()) {
    root = BuiltinTrustedRoot();
  } else {
    auto custom = base::ReadFileLimited(base::JoinPath(data, "trusted-root.json"), kMaxRootBytes, "too large");
    if (!custom) return base::Fail("no publisher trust root is installed; monitoring continues normally");
    root = std::move(*custom);
  }

  std::string base_url = repository;
  while (base_url.ends_with('/')) base_url.pop_back();
  TufSettings settings;
  settings.metadataURL = base_url + "/metadata/";
  settings.targetsURL = base_url + "/targets/";
  settings.metadataDir = base::JoinPath(data, "updates/metadata");
  settings.targetsDir = base::JoinPath(data, "updates/downloads");
  settings.rootMaxLength = kMaxRootBytes;
  settings.targetsMaxLength = kMaxTargetsMetadataBytes;
  settings.fetch = fetch_ ? fetch_ : RepositoryFetch(*url, stop_);
  auto client = TufClient::New(std::move(settings), root);
  if (!client) return std::unexpected(client.error());
  VS_TRY(client->Refresh());
  tuf_ = std::move(*client);
  RemoveFilesIn(base::JoinPath(data, "updates/downloads"));

  auto info = tuf_->GetTargetInfo("catalog.json");
  if (!info) return std::unexpected(info.error());
  if (info->length > kMaxCatalogBytes) return base::Fail("catalog exceeds size limit");
  auto file = tuf_->DownloadTarget(*info);
  if (!file) return std::unexpected(file.error());
  Catalog catalog;
  VS_TRY_WRAP("catalog.json", base::json::Decode(file->bytes, catalog, /*strict=*/false));
  if (catalog.schemaVersion != 1 || catalog.modules.size() > kMaxCatalogModules) {
    return base::Fail("unsupported catalog");
  }
  {
    std::lock_guard lock(state_mu_);
    catalog_ = catalog;
  }
  (void)host_.UpdaterStore().Set("catalog", catalog);
  Log("", "", "checked", fmt::format("Verified catalog: {} modules", catalog.modules.size()));
  return {};
}

void ModuleUpdater::ApplyRevocations() {
  Catalog catalog;
  {
    std::lock_guard lock(state_mu_);
    catalog = catalog_;
  }
  std::lock_guard change(host_.ChangeLock());
  core::Config cfg = host_.Config();
  std::vector<const Module*> stopped;
  for (Module& m : cfg.modules) {
    if (!m.enabled) continue;
    for (const CatalogEntry& e : catalog.modules) {
      if (e.revoked && e.id == m.id && e.version == m.version) {
        m.enabled = false;
        stopped.push_back(&m);
        break;
      }
    }
  }
  if (stopped.empty()) return;
  cfg.revision += 1;
  // The user hears that the listeners were stopped only once the configuration that stops them
  // is saved and in force.
  if (base::Status saved = host_.UpdaterStore().Set("config", cfg); !saved) {
    for (const Module* m : stopped) {
      Notice(m->id, kNoticeAttention + m->name);
      Log(m->id, m->version, "failed",
          "Publisher revoked this installed release, but the configuration that stops it could not be saved: " +
              saved.error().Message());
    }
    return;
  }
  host_.Reconcile(cfg);
  for (const Module* m : stopped) {
    Notice(m->id, kNoticeRevoked + m->name);
    Log(m->id, m->version, "needs-attention", "Publisher revoked this installed release; its listeners were stopped");
  }
}

base::Status ModuleUpdater::Install(const std::string& id) {
  std::lock_guard op(mu_);
  VS_TRY(Refresh());
  return InstallLocked(id, false);
}

void ModuleUpdater::InstallTask(const std::string& id) {
  if (base::Status installed = Install(id); !installed) Log(id, "", "failed", installed.error().Message());
  host_.Broadcast("updates");
}

base::Status ModuleUpdater::InstallLocked(const std::string& id, bool automatic) {
  CatalogEntry entry;
  {
    std::lock_guard lock(state_mu_);
    const CatalogEntry* found = FindEntry(catalog_, id);
    if (found == nullptr) return base::Fail("module not found");
    entry = *found;
  }
  if (entry.revoked) return base::Fail("publisher has revoked this release");

  std::lock_guard change(host_.ChangeLock());
  Store& store = host_.UpdaterStore();
  const std::string data = store.Dir();
  core::Config cfg = host_.Config();
  if (automatic && (!cfg.onboarded || cfg.updateMode != "automatic")) return {};
  std::optional<Module> current;
  if (const Module* m = FindModule(cfg, id)) {
    if (automatic && (m->excluded || m->pinned)) return {};
    if (m->version == entry.version) return {};
    current = *m;
  }
  if (!tuf_) return base::Fail("repository metadata has not been refreshed");

  auto info = tuf_->GetTargetInfo(entry.target);
  if (!info) return std::unexpected(info.error());
  if (info->length > kMaxPackageBytes) return base::Fail("package exceeds 20 MiB");
  const int64_t budget = (cfg.moduleBudgetMB == 0 ? 256 : cfg.moduleBudgetMB) << 20;
  const std::string modules = base::JoinPath(data, "modules");
  const int64_t used = InstalledBytes(modules);
  if (used + info->length > budget) {
    return base::Fail("module storage budget reached; existing decoys remain available");
  }

  auto file = tuf_->DownloadTarget(*info);
  if (!file) return std::unexpected(file.error());
  RemoveOnExit downloaded(file->path);
  auto package = ReadPackage(file->bytes);
  if (!package) return std::unexpected(package.error());
  const Manifest& manifest = package->manifest;
  if (manifest.module.id != entry.id || manifest.module.version != entry.version) {
    return base::Fail("package identity differs from catalog");
  }
  if (used + info->length + static_cast<int64_t>(package->engine.size()) > budget) {
    return base::Fail("expanded module exceeds storage budget");
  }

  StoreSettings settings(store);
  auto merged = MergeModule(settings, current ? &*current : nullptr, automatic, manifest.module);
  if (!merged) return std::unexpected(merged.error());
  Module& next = merged->module;

  VS_TRY(base::MkdirAll(modules, 0700));
  const std::string staging = base::JoinPath(modules, ".staging-" + ID());
  if (::mkdir(staging.c_str(), 0700) != 0) return base::Fail(base::Error::Sys("create staging directory", errno));
  RemoveOnExit staged(staging);

  const std::string engine_path =
      package->hasEngine ? base::JoinPath(staging, "engine.wasm") : BundledEnginePath(data, next);
  if (package->hasEngine) VS_TRY(base::WriteFileAtomic(engine_path, package->engine, {.temp_prefix = ".engine-"}));
  if (base::Status valid = host_.ValidateLimits(engine_path, next.limits); !valid) {
    return base::Failf("engine validation failed: {}", valid.error().Message());
  }

  const std::string release = base::JoinPath(modules, id + "/" + entry.version);
  if (base::Exists(release)) return base::Fail("version already exists; immutable releases cannot be replaced");
  VS_TRY(base::WriteFileAtomic(base::JoinPath(staging, "manifest.json"), base::json::Encode(manifest, 2),
                               {.temp_prefix = ".manifest-"}));
  VS_TRY(base::MkdirAll(base::JoinPath(modules, id), 0700));
  if (package->hasEngine) next.engineFile = base::JoinPath(release, "engine.wasm");

  const core::Config rollback = host_.Config();
  core::Config working = rollback;
  if (Module* m = FindModule(working, id)) {
    *m = next;
  } else {
    working.modules.push_back(next);
  }
  VS_TRY(ValidateConfig(working, rollback));

  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, release.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return base::Fail("version already exists; immutable releases cannot be replaced");
    return base::Fail(base::Error::Sys("install release", errno));
  }
  staged.Keep();
  RemoveOnExit installed(release);
  VS_TRY(RememberModuleDefaults(settings, manifest.module));
  VS_TRY(settings.Set(ModuleOverridesKey(next), base::json::Write(merged->overrides)));
  working.revision = rollback.revision + 1;
  VS_TRY(store.Set("config", working));
  installed.Keep();

  host_.Reconcile(working);
  std::string status, detail;
  for (const Module& m : host_.SnapshotConfig().modules) {
    if (m.id == id) {
      status = m.status;
      detail = m.detail;
    }
  }
  if (next.enabled && status == "paused") {
    (void)store.Set("previous-module-" + id, rollback);
    Log(id, entry.version, "installed", "Verified and installed module; monitoring remains paused");
    host_.Broadcast("updates");
    return {};
  }
  if (next.enabled && status != "running") {
    if (!current) {
      Log(id, entry.version, "needs-attention", detail);
      host_.Broadcast("updates");
      return {};
    }
    // The restored configuration is a change of its own: its revision moves on, so that an
    // edit based on the failed release is refused rather than applied over the restored one.
    core::Config restored = rollback;
    restored.revision = working.revision + 1;
    if (base::Status saved = store.Set("config", restored); !saved) {
      Notice(id, kNoticeAttention + entry.name);
      Log(id, entry.version, "needs-attention",
          "New release could not activate, and the previous configuration could not be restored: " +
              saved.error().Message());
      return base::Failf("activation failed: {}; the previous configuration could not be restored: {}", detail,
                         saved.error().Message());
    }
    host_.Reconcile(restored);
    Log(id, entry.version, "rolled-back", "New release could not activate; restored the previous working configuration");
    Notice(id, kNoticeRolledBack);
    return base::Failf("activation failed: {}", detail);
  }
  (void)store.Set("previous-module-" + id, rollback);
  Log(id, entry.version, "installed", "Verified and installed module; local settings preserved");
  if (!current && next.enabled) Notice(id, kNoticeNewDecoy + next.name);
  host_.Broadcast("updates");
  return {};
}

}  // namespace core
