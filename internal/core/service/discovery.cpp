// The service's side of discovery and scanning: the Explorer's view of the service, the decoy
// test that keeps scans off the service's own listeners, and what the event path learns about
// the devices that contact the decoys.
#include "core/service/service.h"

namespace core {

class ServiceExplorerHost : public ExplorerHost {
 public:
  explicit ServiceExplorerHost(Service& s) : s_(s) {}
  std::shared_ptr<const core::Config> CurrentConfig() override { return s_.Config(); }
  std::stop_token Context() override { return s_.ctx_.get_token(); }
  bool OwnedDecoy(const std::string& ip, int port) override { return s_.OwnedDecoy(ip, port); }
  ObservedIdentity Identity(const std::string& ip) override { return s_.discovery_->Identity(ip); }
  void RefreshNeighbors() override { s_.discovery_->RefreshNeighbors(); }
  void Broadcast(const std::string& topic) override { s_.Broadcast(topic); }

 private:
  Service& s_;
};

base::Status Service::MakeExplorer() {
  discovery_ = std::make_unique<PassiveDiscovery>(store_, [this] { return Config(); });
  explorer_host_ = std::make_unique<ServiceExplorerHost>(*this);
  auto explorer = Explorer::New(store_, *explorer_host_, log_);
  if (!explorer) return std::unexpected(explorer.error());
  explorer_ = std::move(*explorer);
  return {};
}

bool Service::OwnedDecoy(const std::string& ip, int port) {
  std::shared_lock lock(mu_);
  for (const auto* instances : {&plain_, &shared_}) {
    for (const auto& [key, instance] : *instances) {
      if (instance->ListensOnTcp(ip, port)) return true;
    }
  }
  return false;
}

void Service::NoteSourceDevice(Event& event, std::vector<SourceSeen>& sources) {
  const ObservedIdentity seen = discovery_->Identity(event.sourceIp);
  if (event.sourceMac.empty()) event.sourceMac = seen.mac;
  if (event.deviceName.empty() && (event.sourceMac.empty() || event.sourceMac == seen.mac)) event.deviceName = seen.name;
  if (event.synthetic || (!seen.mac.empty() && seen.mac != event.sourceMac)) return;
  for (SourceSeen& s : sources) {
    if (s.network == event.networkId && s.host.ip == event.sourceIp && s.host.mac == event.sourceMac &&
        s.host.name == event.deviceName && s.host.vendor == seen.vendor) {
      if (s.at.Before(event.at)) s.at = event.at;
      return;
    }
  }
  sources.push_back({.network = event.networkId,
                     .at = event.at,
                     .host = ScanHost{.ip = event.sourceIp,
                                      .mac = event.sourceMac,
                                      .name = event.deviceName,
                                      .vendor = seen.vendor,
                                      .reachable = true}});
}

base::Status Service::NoteSources(Transaction& tx, const std::vector<SourceSeen>& sources) {
  // Each source under a savepoint of its own, so that one that fails takes none of the others
  // (nor the events) with it.
  for (const SourceSeen& s : sources) {
    VS_TRY(tx.Exec("SAVEPOINT source"));
    (void)Store::ObserveDevice(tx, s.host.ip, s.host.mac, s.host.name, s.host.vendor);
    if (!MergeInventoryHost(tx, s.network, s.at, "honeypot", false, s.host, "", nullptr)) {
      (void)tx.Exec("ROLLBACK TO source");
    }
    (void)tx.Exec("RELEASE source");
  }
  return {};
}

}  // namespace core
