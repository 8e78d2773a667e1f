#include "core/network/management.h"

#include "base/ip.h"
#include "core/config/validate.h"

namespace core {

std::string ManagementAddress(const std::vector<Network>& networks, const Config& cfg) {
  const auto bind = base::IPAddr::Parse(cfg.bindAddress);
  if (!bind || bind->IsLoopback() || !cfg.onboarded) return "";
  const RemoteManagement& rm = cfg.remoteManagement;
  if (!rm.enabled || !ValidateRemoteManagement(rm.port, rm.enabled, rm.allowedSources)) return "";
  if (!ValidateManagementPort(cfg)) return "";
  Config guarded = cfg;
  guarded.monitoringPaused = false;
  guarded.allowUnfamiliarNetworks = false;
  if (!AssessNetwork(networks, guarded).allowed) return "";
  return cfg.bindAddress;
}

bool ManagementSourceAllowed(std::string_view client_ip, const Config& cfg) {
  if (!cfg.remoteManagement.enabled) return false;
  const auto addr = base::IPAddr::Parse(client_ip);
  if (!addr) return false;
  const base::IPAddr client = addr->Unmap();
  for (const std::string& source : cfg.remoteManagement.allowedSources) {
    auto prefix = ManagementPrefix(source);
    if (prefix && prefix->Contains(client)) return true;
  }
  return false;
}

}  // namespace core
