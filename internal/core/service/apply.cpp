// Every change of the configuration: validated against the one in force, with what the user may
// not change kept, saved, and put in force by reconcile.
#include "core/config/helpers.h"
#include "core/config/packages.h"
#include "core/config/validate.h"
#include "core/modules/bundled.h"
#include "core/network/network.h"
#include "core/service/service.h"

namespace core {
namespace {

// The last module of cfg with the id, or null.
const Module* FindModule(const core::Config& cfg, const std::string& id) {
  const Module* found = nullptr;
  for (const Module& m : cfg.modules) {
    if (m.id == id) found = &m;
  }
  return found;
}

// A stored decoy keeps its engine whatever the request says; a new one must be a local profile
// of a built-in engine.
base::Status KeepStoredEngines(core::Config& next, const core::Config& current, const std::string& data_dir) {
  for (Module& m : next.modules) {
    m.autoDisabledReason.clear();
    if (const Module* stored = FindModule(current, m.id)) {
      if (!m.enabled) m.autoDisabledReason = stored->autoDisabledReason;
      m.engineFile = stored->engineFile;
      m.engine = stored->engine;
      m.engineRef = stored->engineRef;
      m.version = stored->version;
      continue;
    }
    if (!IsBuiltinEngine(m.engineRef) || (!m.engineFile.empty() && m.engineFile != BundledEnginePath(data_dir, m))) {
      return base::Fail("downloadable engines must be installed through the verified catalog");
    }
    m.engineFile.clear();
    m.publisher = "Local profile";
    m.version = "1.0.0";
  }
  return {};
}

// Channel secrets sent back as the mask take the stored values.
void KeepStoredSecrets(core::Config& next, const core::Config& current) {
  for (Notification& n : next.notifications) {
    for (const Notification& s : current.notifications) {
      if (s.id != n.id) continue;
      if (n.url == kSecretMask) n.url = s.url;
      if (n.token == kSecretMask) n.token = s.token;
      if (n.password == kSecretMask) n.password = s.password;
      if (n.userKey == kSecretMask && n.kind == s.kind) n.userKey = s.userKey;
    }
  }
}

// The engine self-test runs only for decoys whose effective limits changed or that are new.
base::Status ValidateChangedLimits(EngineHost& host, const core::Config& next, const core::Config& current,
                                   const std::string& data_dir) {
  for (const Module& m : next.modules) {
    const Module* stored = FindModule(current, m.id);
    if (stored && stored->limits.Effective() == m.limits.Effective()) continue;
    const std::string engine = ProfileEngineFile(data_dir, m);
    if (base::Status valid = host.ValidateLimits(engine, m.limits); !valid) {
      return base::Fail(valid.error().Wrap(m.name + ": resource settings could not be validated"));
    }
  }
  return {};
}

}  // namespace

base::Status Service::Apply(bool setup, core::Config next) {
  std::lock_guard change(change_);
  NormalizeEngines(next);
  const std::shared_ptr<const core::Config> current = Config();
  VS_TRY(ValidateConfig(next, *current));
  if (next.alertThreshold != "info" && next.alertThreshold != "low" && next.alertThreshold != "high") {
    next.alertThreshold = "medium";
  }
  if (next.remoteManagement.enabled) {
    const std::optional<Account> account = StoredAccount();
    if (!account || account->hash.empty()) {
      return base::Fail("create a remote access account before enabling remote management");
    }
  }
  if (setup && current->onboarded) return base::Fail("setup has already been completed");
  if (next.revision != current->revision) return base::Fail("settings changed elsewhere; reload before saving");

  VS_TRY(KeepStoredEngines(next, *current, store_.Dir()));
  KeepStoredSecrets(next, *current);
  for (const Notification& n : next.notifications) {
    if (n.kind == "pushover") VS_TRY(ValidatePushover(false, n));
  }
  VS_TRY(ValidateNetworkApproval(Networks(), next, *current));
  VS_TRY(ValidateChangedLimits(*host_, next, *current, store_.Dir()));

  next.revision += 1;
  (void)store_.Set("previous-config", *current);
  StoreSettings settings(store_);
  VS_TRY(RememberOverrides(settings, next));
  VS_TRY(SaveSharingConfig(setup, *current, next));
  Reconcile(next);
  if (EffectiveDiscovery(next) != EffectiveDiscovery(*current)) {
    explorer_->PreferencesChanged(EffectiveDiscovery(next), Now());
  }
  log_.Record("config.applied", {.count = static_cast<int64_t>(next.modules.size())});
  Broadcast("config");
  return {};
}

base::Status Service::SaveSharingConfig(bool setup, const core::Config& previous, const core::Config& next) {
  return sharing_->SaveConfig(previous, next, [&](Transaction& tx) -> base::Status {
    if (!setup || GetSettingText(tx, "onboarding")) return {};
    Onboarding record;
    record.state = "pending";
    record.created = Now();
    return SetSetting(tx, "onboarding", record);
  });
}

}  // namespace core
