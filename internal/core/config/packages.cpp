#include "core/config/packages.h"

#include <charconv>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "core/config/bundled.h"
#include "engineipc/routing.h"

namespace core {
namespace {

using base::json::Value;

constexpr const char* kProfileKeys[] = {"name",    "depth",    "routing", "endpoints", "persona",
                                        "files",   "commands", "limits",  "httpRules"};
constexpr size_t kManifestLimit = 1 << 20;

std::optional<std::array<uint64_t, 3>> ParseVersion(std::string_view v) {
  if (!RegexpVersion(v)) return std::nullopt;
  std::array<uint64_t, 3> parts{};
  size_t i = 0;
  for (const auto& part : base::Split(v, '.')) {
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i++]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  }
  return parts;
}

// Deep equality with objects compared as unordered maps.
bool DeepEqual(const Value& a, const Value& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !DeepEqual(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!DeepEqual(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

bool SameRelease(const Module& a, const Module& b) {
  return a.id == b.id && a.version == b.version && a.publisher == b.publisher;
}

std::optional<Module> StoredDefaults(ModuleSettings& s, const Module& m) {
  auto text = s.Get(ModuleDefaultsKey(m));
  if (!text) return std::nullopt;
  Module stored;
  if (!base::json::Decode(*text, stored, /*strict=*/false) || !SameRelease(stored, m)) return std::nullopt;
  return stored;
}

std::optional<Module> InstalledDefaults(ModuleSettings& s, const Module& m) {
  // The id and the version name a folder: only their valid forms may.
  if (m.engineFile.empty() || !engineipc::IsLowerName(m.id) || !RegexpVersion(m.version)) return std::nullopt;
  const std::string path = base::JoinPath(s.DataDir(), fmt::format("modules/{}/{}/manifest.json", m.id, m.version));
  auto text = base::ReadFileLimited(path, kManifestLimit - 1, "manifest too large");
  if (!text) return std::nullopt;
  Manifest manifest;
  if (!base::json::Decode(*text, manifest, /*strict=*/false) || !SameRelease(manifest.module, m)) return std::nullopt;
  return manifest.module;
}

bool SameCatalogRelease(const Module& a, const Module& m) { return SameRelease(a, m) && a.engineRef == m.engineRef; }

std::optional<Module> CatalogDefaults(const Module& m) {
  for (auto& c : DefaultConfig().modules) {
    if (SameCatalogRelease(c, m)) return std::move(c);
  }
  return std::nullopt;
}

std::optional<Module> EarlierDefaults(const Module& m) {
  for (const auto& name : BundledNames("module-defaults-", ".json")) {
    std::vector<Module> modules;
    if (!base::json::Decode(*BundledFile(name), modules, /*strict=*/false)) continue;
    for (auto& c : modules) {
      if (SameCatalogRelease(c, m)) return std::move(c);
    }
  }
  return std::nullopt;
}

}  // namespace

bool RegexpVersion(std::string_view v) {
  if (v.size() > 40) return false;
  const auto parts = base::Split(v, '.');
  if (parts.size() != 3) return false;
  for (const auto& p : parts) {
    if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos) return false;
  }
  return true;
}

bool ServiceCompatible(std::string_view a, std::string_view b) {
  const auto pa = ParseVersion(a);
  const auto pb = ParseVersion(b);
  return pa && pb && (*pa)[0] == (*pb)[0] && *pa <= *pb;
}

Value ProfileValues(const Module& m) {
  Module copy = m;
  copy.limits = m.limits.Effective();
  const Value all = base::json::ToValue(copy);
  Value out = Value::object();
  for (const char* key : kProfileKeys) {
    if (const auto it = all.find(key); it != all.end()) out[key] = *it;
  }
  return out;
}

Value SettingsDiff(const Value& a, const Value& b) {
  Value out = Value::object();
  for (auto it = a.begin(); it != a.end(); ++it) {
    const auto other = b.find(it.key());
    if (other == b.end()) {
      out[it.key()] = nullptr;
    } else if (!DeepEqual(it.value(), *other)) {
      out[it.key()] = it.value().is_object() && other->is_object() ? SettingsDiff(it.value(), *other) : *other;
    }
  }
  for (auto it = b.begin(); it != b.end(); ++it) {
    if (!a.contains(it.key())) out[it.key()] = it.value();
  }
  return out;
}

void ApplySettings(Value& target, const Value& record) {
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (it.value().is_null()) {
      target.erase(it.key());
    } else if (it.value().is_object()) {
      Value& sub = target[it.key()];
      if (!sub.is_object()) sub = Value::object();
      ApplySettings(sub, it.value());
    } else {
      target[it.key()] = it.value();
    }
  }
}

std::string ModuleDefaultsKey(const Module& m) { return fmt::format("module-defaults/{}/{}", m.id, m.version); }

std::string ModuleOverridesKey(const Module& m) { return "module-overrides/" + m.id; }

base::Result<Module> ModuleDefaults(ModuleSettings& s, const Module& m) {
  if (auto d = StoredDefaults(s, m)) return std::move(*d);
  if (auto d = InstalledDefaults(s, m)) return std::move(*d);
  if (auto d = CatalogDefaults(m)) return std::move(*d);
  if (auto d = EarlierDefaults(m)) return std::move(*d);
  return base::Failf(
      "{} needs review: its previous package defaults are unavailable; existing settings and monitoring were preserved",
      m.name);
}

base::Status RememberModuleDefaults(ModuleSettings& s, const Module& m) {
  if (s.Get(ModuleDefaultsKey(m))) return {};
  return s.Set(ModuleDefaultsKey(m), base::json::Encode(m));
}

base::Status RememberOverrides(ModuleSettings& s, const Config& cfg) {
  for (const auto& m : cfg.modules) {
    auto defaults = ModuleDefaults(s, m);
    if (!defaults) continue;
    VS_TRY(RememberModuleDefaults(s, *defaults));
    const Value record = SettingsDiff(ProfileValues(*defaults), ProfileValues(m));
    VS_TRY(s.Set(ModuleOverridesKey(m), base::json::Write(record)));
  }
  return {};
}

base::Result<MergedModule> MergeModule(ModuleSettings& s, const Module* current, bool enabled, const Module& release) {
  MergedModule out{Value::object(), release};
  Module& merged = out.module;
  merged.secretCapture.clear();
  merged.autoDisabledReason.clear();
  merged.status.clear();
  merged.detail.clear();
  merged.enabled = enabled;
  if (!current) return out;

  merged.enabled = current->enabled;
  merged.excluded = current->excluded;
  merged.pinned = current->pinned;
  merged.secretCapture = current->secretCapture;
  merged.autoDisabledReason = current->autoDisabledReason;
  auto defaults = ModuleDefaults(s, *current);
  if (!defaults) return std::unexpected(defaults.error());
  out.overrides = SettingsDiff(ProfileValues(*defaults), ProfileValues(*current));

  Value values = ProfileValues(release);
  ApplySettings(values, out.overrides);
  merged.persona.clear();
  merged.files.clear();
  merged.commands.clear();
  merged.routing.reset();
  VS_TRY_WRAP("merge module settings", base::json::FromValue(values, merged));
  if (!values.contains("routing")) merged.routing.reset();
  if (!values.contains("files")) merged.files.clear();
  if (!values.contains("commands")) merged.commands.clear();
  if (!values.contains("httpRules")) merged.httpRules.clear();
  return out;
}

}  // namespace core
