// Package defaults, the user's overrides and the version rules of decoy modules.
//
// Every module release keeps the record it was shipped as (its package defaults). The user's
// changes are the difference between a profile and its package defaults over the profile keys
// (name, depth, routing, endpoints, persona, files, commands, limits, httpRules); when a newer
// release arrives, those changes are applied on top of it and everything else follows the
// release.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/config/config.h"

namespace core {

// A module or service version: at most 40 bytes, three non-empty parts of ASCII digits joined by
// ".".
bool RegexpVersion(std::string_view v);

// True when a and b are valid versions of the same major version and a is not greater than b
// (parts compare as unsigned 64-bit numbers; a part that overflows makes it false).
bool ServiceCompatible(std::string_view a, std::string_view b);

// The module's profile keys as a JSON object, with its limits replaced by the effective ones.
// name, depth, endpoints, persona (possibly null) and limits are always present; routing, files,
// commands and httpRules only when not empty.
base::json::Value ProfileValues(const Module& m);

// The override record from defaults a to profile b: null for a key that b lacks, the nested
// difference where both hold differing objects, b's value for any other difference. Arrays
// are compared and carried whole. An empty object means no overrides.
base::json::Value SettingsDiff(const base::json::Value& a, const base::json::Value& b);

// Applies an override record to target in place: null deletes the key, an object is applied
// recursively (into a fresh object when the target holds none there), anything else replaces.
void ApplySettings(base::json::Value& target, const base::json::Value& record);

// A module package's manifest ("manifest.yaml" in the package, "manifest.json" once installed).
struct Manifest {
  int64_t eventPolicy = 0;  // the alert policy version the module's events need
  int64_t schemaVersion = 0;
  int64_t abi = 0;
  std::string minService;  // lowest service version the module runs on
  Module module;           // the release's profile, which is also its package defaults
  std::string releaseNotes;
  std::string engineSha256;  // of "engine.wasm"; empty without an engine

  template <class V>
  void Fields(V& v) {
    v("eventPolicy", eventPolicy, base::json::kOmitEmpty);
    v("schemaVersion", schemaVersion);
    v("abi", abi);
    v("minService", minService);
    v("module", module);
    v("releaseNotes", releaseNotes);
    v("engineSha256", engineSha256);
  }
};

// Where package defaults and override records live: the settings table of the store, and the
// data directory with the installed releases. The store implements it.
class ModuleSettings {
 public:
  virtual ~ModuleSettings() = default;
  // The JSON text stored under key; an error when there is none.
  virtual base::Result<std::string> Get(const std::string& key) = 0;
  // Stores the JSON text under key.
  virtual base::Status Set(const std::string& key, const std::string& json) = 0;
  // The data directory.
  virtual std::string DataDir() const = 0;
};

// The settings keys.
std::string ModuleDefaultsKey(const Module& m);   // "module-defaults/<id>/<version>"
std::string ModuleOverridesKey(const Module& m);  // "module-overrides/<id>"

// The package defaults of the module's release, from the first source that has them: the
// stored defaults, the installed release's manifest (only for a module with an engineFile), the
// catalog, the carried module-defaults-*.json files in name order. Fails with "%s needs review:
// its previous package defaults are unavailable; existing settings and monitoring were
// preserved".
base::Result<Module> ModuleDefaults(ModuleSettings& s, const Module& m);

// Stores the release's package defaults unless some are stored already.
base::Status RememberModuleDefaults(ModuleSettings& s, const Module& m);

// For every module whose package defaults are known, remembers them and stores its override
// record; the others are passed over. The first store failure is returned.
base::Status RememberOverrides(ModuleSettings& s, const Config& cfg);

struct MergedModule {
  base::json::Value overrides;  // the current profile's override record; {} for a new module
  Module module;                // the release with the user's changes and explicit limits
};

// Merges a release into the current profile (nullptr: a module new to the configuration). The
// user's `enabled`, `excluded`, `pinned`, `secretCapture` and `autoDisabledReason` are kept.
base::Result<MergedModule> MergeModule(ModuleSettings& s, const Module* current, bool enabled, const Module& release);

}  // namespace core
