#include "core/modules/profiles.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/json.h"
#include "core/config/helpers.h"
#include "core/config/shared.h"
#include "core/config/validate.h"
#include "core/modules/bundled.h"
#include "httpconfig/httpconfig.h"

namespace core {
namespace {

constexpr const char* kCapabilitiesDone = "bundled-capabilities-v2";
constexpr const char* kRoutingDone = "bundled-routing-v3";

// A one-time migration's flag; absent or unreadable counts as not done.
bool Done(Store& store, const char* key) {
  bool done = false;
  return store.Get(key, done) && done;
}

const Module* Find(const std::vector<Module>& modules, const std::string& id) {
  for (const Module& m : modules) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

// The stored profile still runs the catalog module's built-in engine: same engine and publisher,
// no engine file of its own, and a release the catalog's may replace.
bool FollowsCatalog(const std::string& data_dir, const Module& stored, const Module& catalog) {
  return !stored.pinned && stored.engineRef == catalog.engineRef && stored.publisher == catalog.publisher &&
         (stored.engineFile.empty() || stored.engineFile == BundledEnginePath(data_dir, stored)) &&
         ServiceCompatible(stored.version, catalog.version);
}

// Neither a rules file of its own nor rules other than the built-in default pack.
bool DefaultHTTPRules(const Module& m) {
  return !m.files.contains("http-routes.yaml") && (m.httpRules.empty() || m.httpRules == httpconfig::DefaultPackText());
}

// The catalog's release merged into the stored profile, taking the user's changes along, when
// the result is a valid configuration. Otherwise the profile keeps its release on a preserved
// copy of its engine and an update record asks the user to review it.
base::Status UpgradeProfile(Store& store, ModuleSettings& settings, Config& cfg, const Config& loaded,
                            size_t index, const Module& catalog) {
  Module& stored = cfg.modules[index];
  auto merged = MergeModule(settings, &stored, false, catalog);
  if (!merged) return std::unexpected(merged.error());
  Config candidate = cfg;
  candidate.modules[index] = merged->module;
  if (ValidateConfig(candidate, loaded)) {
    VS_TRY(RememberModuleDefaults(settings, catalog));
    stored = std::move(merged->module);
    return {};
  }
  Config pinned;
  pinned.modules = {stored};
  pinned.modules[0].pinned = true;
  VS_TRY(PreserveBundledPins(pinned, store.Dir()));
  stored.engineFile = pinned.modules[0].engineFile;
  store.LogUpdate({.moduleId = stored.id,
                   .status = "needs-attention",
                   .message = "Existing profile retained: review settings incompatible with the bundled update"});
  return {};
}

}  // namespace

base::Status UpgradeDefaultWorkerSessions(ModuleSettings& s, Config& cfg) {
  const Config before = cfg;
  bool saved = false;
  auto save_snapshot = [&]() -> base::Status {
    if (saved) return {};
    saved = true;
    if (s.Get("pre-worker-capacity-v2-config")) return {};
    return s.Set("pre-worker-capacity-v2-config", base::json::Encode(before));
  };

  for (Module& m : cfg.modules) {
    if (m.limits.maxSessions != 2 || m.pinned || m.publisher != "Vellastone") continue;
    auto defaults = ModuleDefaults(s, m);
    if (!defaults || defaults->limits.maxSessions != 0) continue;
    auto text = s.Get(ModuleOverridesKey(m));
    if (!text) continue;
    auto record = base::json::Parse(*text);
    if (!record || record->is_null()) continue;
    if (const auto limits = record->find("limits"); limits != record->end()) {
      if (!limits->is_object() || limits->contains("maxSessions")) continue;
    }
    VS_TRY(save_snapshot());
    m.limits.maxSessions = 0;
  }

  // Members of a shared listener need equal limits: a member moved to the default follows the
  // smallest value of its listener.
  std::set<std::string> moved;
  for (const Module& m : cfg.modules) {
    if (m.limits.maxSessions == 0) moved.insert(m.id);
  }
  for (size_t pass = 0; pass < cfg.modules.size(); ++pass) {
    bool changed = false;
    for (const auto& [key, plan] : SharedPlans(cfg)) {
      int64_t smallest = engineipc::Limits{}.Effective().maxSessions;
      for (const Module& member : plan.modules) smallest = std::min(smallest, member.limits.Effective().maxSessions);
      for (const Module& member : plan.modules) {
        if (!moved.contains(member.id) || member.limits.Effective().maxSessions <= smallest) continue;
        for (Module& m : cfg.modules) {
          if (m.id != member.id || m.limits.Effective().maxSessions <= smallest) continue;
          VS_TRY(save_snapshot());
          m.limits.maxSessions = smallest;
          changed = true;
        }
      }
    }
    if (!changed) break;
  }
  return {};
}

void UpgradeBundledRouting(Config& cfg, const std::string& data_dir) {
  const std::vector<Module> catalog = DefaultConfig().modules;
  for (Module& m : cfg.modules) {
    const Module* c = Find(catalog, m.id);
    if (!c || !c->routing || m.routing || !FollowsCatalog(data_dir, m, *c) || !DefaultHTTPRules(m)) continue;
    const bool shareable = std::any_of(m.endpoints.begin(), m.endpoints.end(),
                                       [](const Endpoint& e) { return e.transport == "tcp" || e.transport == "tls"; });
    if (!shareable) continue;
    m.routing = c->routing;
    // Only the routing changes here: every other value is as it was.
    if (!ValidateConfig(cfg, cfg)) m.routing.reset();
  }
}

base::Status AddBundledProfiles(Store& store) {
  const std::string data_dir = store.Dir();
  StoreSettings settings(store);
  Config cfg = store.Config();
  const std::string before = JSON(cfg);
  // What an earlier release stored starts, whatever the rules on new input say of it now.
  const Config loaded = cfg;

  VS_TRY(UpgradeDefaultWorkerSessions(settings, cfg));
  const bool capabilities_done = Done(store, kCapabilitiesDone);
  if (!capabilities_done) VS_TRY(store.Set("pre-bundled-capabilities-v2-config", cfg));
  VS_TRY(PreserveBundledPins(cfg, data_dir));
  NormalizeEngines(cfg);
  NormalizeStoredEnginePaths(cfg, data_dir);

  std::map<std::string, size_t> stored_index;
  for (size_t i = 0; i < cfg.modules.size(); ++i) stored_index[cfg.modules[i].id] = i;
  std::vector<size_t> added;
  for (const Module& catalog : DefaultConfig().modules) {
    const auto found = stored_index.find(catalog.id);
    if (found == stored_index.end()) {
      added.push_back(cfg.modules.size());
      cfg.modules.push_back(catalog);
      continue;
    }
    const size_t index = found->second;
    Module& stored = cfg.modules[index];
    if (stored.version != catalog.version && FollowsCatalog(data_dir, stored, catalog) &&
        ModuleDefaults(settings, stored)) {
      VS_TRY(UpgradeProfile(store, settings, cfg, loaded, index, catalog));
      continue;
    }
    if (stored.id == "telnet" && stored.name == "Legacy device" && stored.engineRef == catalog.engineRef &&
        stored.publisher == catalog.publisher) {
      stored.name = catalog.name;
    }
    if (!capabilities_done && FollowsCatalog(data_dir, stored, catalog)) {
      stored.version = catalog.version;
      if (DefaultHTTPRules(stored)) {
        stored.simulationVersion = catalog.simulationVersion;
        stored.passiveData = catalog.passiveData;
      }
    }
  }

  if (!ValidateConfig(cfg, loaded)) {
    for (size_t i : added) cfg.modules[i].routing.reset();
    VS_TRY(ValidateConfig(cfg, loaded));
  }

  const bool routing_done = Done(store, kRoutingDone);
  if (!routing_done) {
    VS_TRY(store.Set("pre-bundled-routing-v3-config", store.Config()));
    UpgradeBundledRouting(cfg, data_dir);
  }
  if (JSON(cfg) != before) {
    cfg.revision += 1;
    VS_TRY(store.Set("config", cfg));
  }
  if (!routing_done) VS_TRY(store.Set(kRoutingDone, true));
  if (!capabilities_done) {
    VS_TRY(store.Set(kCapabilitiesDone, true));
    VS_TRY(store.Set("bundled-routing-v1", true));
  }
  return {};
}

}  // namespace core
