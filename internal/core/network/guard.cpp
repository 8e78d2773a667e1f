#include "base/ip.h"
#include "core/network/network.h"

namespace core {
namespace {

bool IsLoopback(std::string_view address) {
  const auto a = base::IPAddr::Parse(address);
  return a && a->IsLoopback();
}

struct GuardText {
  const char* state;
  const char* title;
  const char* detail;
  bool allowed;
};

constexpr GuardText kPaused{"paused", "Monitoring paused", "Decoys and discovery are paused until you resume monitoring.", false};
constexpr GuardText kLocal{"local", "Local testing", "Only this computer can reach the decoys.", true};
constexpr GuardText kUnprotected{"unprotected", "Network-change protection off",
                                 "Decoys and scheduled discovery can run on this interface even when the gateway changes.", true};
constexpr GuardText kApproved{"approved", "Home network verified",
                              "Monitoring is restricted to the approved interface and gateway.", true};
constexpr GuardText kChanged{"changed", "Network change detected",
                             "Decoys are paused. Keep them paused on workplace or public networks, or approve this network in "
                             "Settings.",
                             false};
constexpr GuardText kReview{"review", "Review your home network",
                            "Gateway verification is now available. Confirm your home network before monitoring resumes.", false};
constexpr GuardText kUnverified{"unverified", "Network identity unavailable",
                                "Decoys are paused because the local gateway could not be identified. Check the connection and "
                                "try again.",
                                false};
constexpr GuardText kDisconnected{"disconnected", "Approved network unavailable",
                                  "Decoys are paused. Connect to your approved home network or review the current network.", false};

const GuardText& Decide(const std::optional<Network>& current, const Config& cfg) {
  if (cfg.monitoringPaused) return kPaused;
  if (IsLoopback(cfg.bindAddress) && (cfg.bindInterface.empty() || current)) return kLocal;
  if (!current) return kDisconnected;
  if (cfg.allowUnfamiliarNetworks) return kUnprotected;
  if (!current->verified) return kUnverified;
  if (!cfg.networkFingerprint.starts_with("v2:")) return kReview;
  return cfg.networkFingerprint == current->fingerprint ? kApproved : kChanged;
}

}  // namespace

NetworkGuard AssessNetwork(const std::vector<Network>& networks, const Config& cfg) {
  std::optional<Network> current;
  for (const auto& n : networks) {
    if (n.address == cfg.bindAddress && (cfg.bindInterface.empty() || n.name == cfg.bindInterface)) {
      current = n;
      break;
    }
  }
  const GuardText& t = Decide(current, cfg);
  return {.state = t.state, .title = t.title, .detail = t.detail, .allowed = t.allowed, .current = std::move(current)};
}

base::Status ValidateNetworkApproval(const std::vector<Network>& networks, const Config& next, const Config& current) {
  if (next.bindAddress == current.bindAddress && next.bindInterface == current.bindInterface &&
      next.networkFingerprint == current.networkFingerprint) {
    return {};
  }
  if (IsLoopback(next.bindAddress)) {
    if (next.bindInterface.empty()) return {};
    for (const auto& n : networks) {
      if (n.name == next.bindInterface && n.address == next.bindAddress) return {};
    }
    return base::Fail("the selected address does not belong to this interface");
  }
  for (const auto& n : networks) {
    if (n.address != next.bindAddress || (!next.bindInterface.empty() && n.name != next.bindInterface)) continue;
    const bool fingerprinted = n.verified && !n.fingerprint.empty() && n.fingerprint == next.networkFingerprint;
    const bool unfamiliar = next.allowUnfamiliarNetworks && next.networkFingerprint.empty();
    if (fingerprinted || unfamiliar) return {};
  }
  return base::Fail("the selected network could not be verified; refresh network settings before approving it");
}

}  // namespace core
