// External scans: with the user's consent the maker's cloud scans the home's public IPv4 address
// from the internet on selected TCP ports, once on request and then daily. The state lives under
// the settings key "external-scans"; a background loop drives the cloud exchange one cycle a
// minute (or at once when kicked), and a finished result becomes events and incidents, where only
// ports newly reachable from the internet alert.
//
// Locks: the scanner's lock covers every read-modify-write of the state, the whole cycle with its
// cloud calls (at most 12 s) included; the import takes the store's lock inside it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "core/config/config.h"
#include "core/notify/notify.h"
#include "core/store/store.h"
#include "httpclient/httpclient.h"

namespace core {

// The user's choice, also the body of the preferences call to the cloud.
struct ExternalScanPreferences {
  bool enabled = false;
  bool daily = false;
  bool authorized = false;
  std::vector<int64_t> ports;  // 1 to 100 unique TCP ports, ascending
  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("daily", daily);
    v("authorized", authorized);
    v("ports", ports);
  }
};

// The stored state: the preferences at its top level, then the exchange with the cloud.
struct ExternalScanState {
  ExternalScanPreferences prefs{.daily = true};
  std::string token;    // the bearer credential for the cloud; never shown
  std::string network;  // the approved network's fingerprint when the preferences were saved
  std::string target;   // the public address the cloud reported
  std::string job;      // the cloud job being followed
  std::string request;  // the request id of the next job request, kept until a job is accepted
  std::string lastJob;
  int64_t lastScan = 0;  // Unix seconds
  int64_t nextScan = 0;  // Unix seconds
  std::string status = "disabled";
  std::string message;
  bool revoke = false;  // the cloud must still be told that scans are off
  bool scanNow = false;
  std::map<std::string, bool> baseline;  // port (decimal) → responded in the last imported scan
  std::string baselineTarget;

  template <class V>
  void Fields(V& v) {
    prefs.Fields(v);
    v("token", token);
    v("network", network);
    v("target", target);
    v("job", job);
    v("request", request);
    v("lastJob", lastJob);
    v("lastScan", lastScan);
    v("nextScan", nextScan);
    v("status", status);
    v("message", message);
    v("revoke", revoke);
    v("scanNow", scanNow);
    v("baseline", baseline, base::json::kOmitEmpty);
    v("baselineTarget", baselineTarget);
  }
};

// The 100 default ports, ascending.
const std::vector<int64_t>& DefaultExternalPorts();
// "high" for the ports whose exposure from the internet is rated high, else "medium".
std::string ExternalPortSeverity(int64_t port);

// The stored state; the defaults when none is stored or it cannot be read.
ExternalScanState ExternalState(Store& store);
// The first failure of the preferences, in the order: authorization, port count, port values.
base::Status ValidateExternalPreferences(const ExternalScanPreferences& prefs);
// Whether external scans may run for the network fingerprint under the configuration: it is the
// approved one, the bind address is IPv4, and the guard (unfamiliar networks not allowed) allows
// monitoring on a verified current network that is not only local.
bool ExternalNetworkAllowed(std::string_view fingerprint, const Config& cfg);
// A public IPv4 unicast address outside the private, shared, documentation and reserved ranges.
bool ValidExternalTarget(std::string_view address);

// The cloud's external-scan API below its base URL.
std::string ExternalEndpoint();
// The cycle's client: IPv4 only, 5 s to connect, leaving from the bind address when the gate
// passes for the configured fingerprint, TLS 1.2 or later, answers read to 256 KiB.
httpclient::Request ExternalHTTPClient(const Config& cfg);

class ExternalScanner {
 public:
  ExternalScanner(Store& store, std::function<std::shared_ptr<const Config>()> config,
                  std::function<void(const std::string&)> broadcast)
      : store_(store), config_(std::move(config)), broadcast_(std::move(broadcast)) {}

  // One exchange with the cloud at now.
  void Cycle(base::Time now);
  // The loop: a cycle at once, then one after every 60 s tick or kick, until stop.
  void Run(std::stop_token stop);
  // Asks the loop for a cycle soon; kicks that come while one is waiting are merged.
  void Kick();

  // The three routes: the overview, saving the preferences, and a scan on request.
  RouteReply Overview();
  RouteReply Save(ExternalScanPreferences prefs);
  RouteReply RunNow(base::Time now);

 private:
  // Turns a completed result into events and the new state, saved in one transaction.
  base::Status Import(ExternalScanState& state, const std::string& job, const base::json::Value& result,
                      const Config& cfg, base::Time now);
  void SaveState(const ExternalScanState& state);

  Store& store_;
  std::function<std::shared_ptr<const Config>()> config_;
  std::function<void(const std::string&)> broadcast_;
  // Over every read-modify-write of the stored state; never held across a cloud call.
  std::mutex mu_;
  uint64_t changes_ = 0;  // the routes' saves of the state that were written, under mu_
  std::mutex kickMu_;
  std::condition_variable_any kicked_;
  bool kick_ = false;
};

}  // namespace core
