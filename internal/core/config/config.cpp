#include "core/config/config.h"

#include "core/config/catalog.h"
#include "httpconfig/httpconfig.h"

namespace core {

DiscoveryPreferences DefaultDiscovery() { return {.enabled = true, .intervalMinutes = 60, .services = true, .serviceHours = 24}; }

DiscoveryPreferences EffectiveDiscovery(const Config& cfg) { return cfg.discovery.value_or(DefaultDiscovery()); }

std::vector<Module> CatalogModules() {
  std::vector<Module> modules;
  for (const CatalogRecord& r : CatalogRecords()) modules.push_back(r.module);
  return modules;
}

Config DefaultConfig() {
  Config cfg;
  for (const CatalogRecord& r : CatalogRecords()) {
    Module& m = cfg.modules.emplace_back(r.module);
    if (r.traits.defaultHTTPRules) m.httpRules = std::string(httpconfig::DefaultPackText());
  }
  cfg.alertThreshold = "medium";
  cfg.schemaVersion = 1;
  cfg.revision = 1;
  cfg.remoteManagement.port = kDefaultManagementPort;
  cfg.bindAddress = "127.0.0.1";
  cfg.allowedNetworks = {"127.0.0.0/8", "::1/128"};
  cfg.updateMode = "automatic";
  cfg.retentionDays = 30;
  cfg.moduleBudgetMB = 256;
  cfg.evidenceBudgetMB = 1024;
  cfg.notifications = {{.id = "local-desktop", .kind = "desktop", .name = "This computer", .enabled = true}};
  return cfg;
}

std::string ConfigYAML(const Config& cfg) { return yaml::Encode(cfg); }

base::Status DecodeConfigYAML(std::string_view text, Config& out) { return yaml::Decode(text, out, /*strict=*/true); }

}  // namespace core
