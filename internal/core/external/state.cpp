// The external-scan state, the checks of the preferences, the network gate, the public target
// test and the cloud client.
#include <algorithm>
#include <set>

#include "base/ip.h"
#include "core/external/external.h"
#include "core/network/network.h"

namespace core {

const std::vector<int64_t>& DefaultExternalPorts() {
  static const std::vector<int64_t> ports = {
      21,    22,    23,    25,    53,    80,    81,    82,    83,    84,    85,    88,    110,   111,   135,
      139,   143,   443,   444,   445,   512,   513,   514,   548,   554,   631,   873,   990,   1080,  1723,
      2049,  2323,  2375,  2376,  2379,  2380,  3000,  3128,  3283,  3306,  3389,  4369,  4505,  4506,  4899,
      5000,  5001,  5357,  5432,  5500,  5555,  5601,  5672,  5900,  5901,  5902,  5903,  5984,  5985,  5986,
      6379,  6443,  7001,  7077,  7199,  7474,  7547,  8000,  8001,  8006,  8008,  8009,  8080,  8081,  8082,
      8088,  8090,  8443,  8500,  8545,  8880,  8888,  9000,  9001,  9042,  9090,  9100,  9200,  9300,  10000,
      10250, 11211, 15672, 27017, 27018, 28017, 34567, 37777, 50070, 61616};
  return ports;
}

std::string ExternalPortSeverity(int64_t port) {
  static const std::set<int64_t> high = {20,   21,   23,   135,  139,  445,  512,   513,   514,   2049,  2323,  2375,
                                         2379, 2380, 3306, 4369, 4505, 4506, 5432,  5555,  5984,  6379,  7077,  8500,
                                         8545, 9042, 9200, 9300, 10250, 11211, 15672, 27017, 27018, 28017, 50070};
  return high.contains(port) ? "high" : "medium";
}

ExternalScanState ExternalState(Store& store) {
  ExternalScanState state;
  if (!store.Get("external-scans", state)) {
    state = ExternalScanState{};
    state.prefs.ports = DefaultExternalPorts();
  }
  return state;
}

base::Status ValidateExternalPreferences(const ExternalScanPreferences& prefs) {
  if (prefs.enabled && !prefs.authorized) return base::Fail("confirm that you manage this public network");
  if (prefs.ports.empty() || prefs.ports.size() > 100) return base::Fail("select between 1 and 100 TCP ports");
  std::set<int64_t> seen;
  for (int64_t p : prefs.ports) {
    if (p < 1 || p > 65535 || !seen.insert(p).second) return base::Fail("use unique TCP ports from 1 to 65535");
  }
  return {};
}

bool ExternalNetworkAllowed(std::string_view fingerprint, const Config& cfg) {
  if (fingerprint.empty() || fingerprint != cfg.networkFingerprint) return false;
  const auto bind = base::IPAddr::Parse(cfg.bindAddress);
  if (!bind || !bind->Is4()) return false;
  Config strict = cfg;
  strict.allowUnfamiliarNetworks = false;
  const NetworkGuard guard = AssessNetwork(Networks(), strict);
  return guard.allowed && guard.state != "local" && guard.current && guard.current->verified;
}

bool ValidExternalTarget(std::string_view address) {
  const auto ip = base::IPAddr::Parse(address);
  if (!ip || !ip->Is4() || ip->IsLoopback() || ip->IsMulticast() || ip->IsLinkLocalUnicast() || ip->IsUnspecified()) {
    return false;
  }
  static constexpr const char* kReserved[] = {
      "0.0.0.0/8",       "10.0.0.0/8",      "100.64.0.0/10",   "172.16.0.0/12", "192.0.0.0/24",
      "192.0.2.0/24",    "192.168.0.0/16",  "198.18.0.0/15",   "198.51.100.0/24", "203.0.113.0/24",
      "240.0.0.0/4"};
  for (const char* range : kReserved) {
    if (base::IPPrefix::Parse(range)->Contains(*ip)) return false;
  }
  return true;
}

std::string ExternalEndpoint() { return httpclient::CloudAPI() + "/v1/external-scans"; }

httpclient::Request ExternalHTTPClient(const Config& cfg) {
  httpclient::Request req;
  req.connectTimeout = std::chrono::seconds(5);
  req.ipv4Only = true;
  if (ExternalNetworkAllowed(cfg.networkFingerprint, cfg)) req.localAddress = cfg.bindAddress;
  req.bodyLimit = 262144;
  req.protocols = "https";
  return req;
}

}  // namespace core
