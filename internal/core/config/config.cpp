#include "core/config/config.h"

#include <cstdio>
#include <cstdlib>

#include "core/config/bundled.h"
#include "httpconfig/httpconfig.h"

namespace core {
namespace {

[[noreturn]] void BuildDefect(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

const std::vector<Module>& Catalog() {
  static const std::vector<Module> catalog = [] {
    const auto text = BundledFile("modules.yaml");
    if (!text) BuildDefect("missing bundled module catalog");
    std::vector<Module> modules;
    if (auto st = yaml::Decode(*text, modules, /*strict=*/false); !st) {
      BuildDefect("invalid bundled module catalog: " + st.error().Message());
    }
    return modules;
  }();
  return catalog;
}

}  // namespace

DiscoveryPreferences DefaultDiscovery() { return {.enabled = true, .intervalMinutes = 60, .services = true, .serviceHours = 24}; }

DiscoveryPreferences EffectiveDiscovery(const Config& cfg) { return cfg.discovery.value_or(DefaultDiscovery()); }

std::vector<Module> CatalogModules() { return Catalog(); }

Config DefaultConfig() {
  Config cfg;
  cfg.modules = Catalog();
  for (auto& m : cfg.modules) {
    if (m.engineRef == "camera" || m.engineRef == "router" || m.engineRef == "onvif") {
      m.httpRules = std::string(httpconfig::DefaultPackText());
    }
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
