#include "base/digest.h"
#include "base/ip.h"
#include "base/strings.h"
#include "core/inventory/inventory.h"
#include "core/network/network.h"

namespace core {

std::string InventoryNetwork(const Config& cfg) {
  const auto bind = base::IPAddr::Parse(cfg.bindAddress);
  const bool loopback = bind && bind->IsLoopback();
  if (cfg.allowUnfamiliarNetworks && !loopback) {
    for (const Network& n : Networks()) {
      if (n.address != cfg.bindAddress || (!cfg.bindInterface.empty() && n.name != cfg.bindInterface)) continue;
      if (n.verified && n.fingerprint.starts_with("v2:")) return n.fingerprint;
      return "unverified:" + n.name + ":" + n.address;
    }
    return "unverified:" + cfg.bindInterface + ":" + cfg.bindAddress;
  }
  if (cfg.networkFingerprint.starts_with("v2:")) return cfg.networkFingerprint;
  return "local:" + cfg.bindInterface + ":" + cfg.bindAddress;
}

std::string InventoryID(std::string_view network, std::string_view ip, std::string_view mac) {
  std::string input(network);
  input += "|";
  input += mac.empty() ? ip : mac;
  return base::HexEncode(base::Sha256(input).substr(0, 12));
}

}  // namespace core
