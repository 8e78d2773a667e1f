// Scans, the inventory, the discovery preferences, the exposure views and the risk catalog.
#include <optional>

#include "base/ip.h"
#include "base/strings.h"
#include "core/config/helpers.h"
#include "core/config/validate.h"
#include "core/service/api.h"
#include "core/service/api_records.h"
#include "core/service/service.h"
#include "risk/risk.h"

namespace core {
namespace {

namespace json = base::json;

constexpr char kDeviceGone[] = "device knowledge is no longer available";
constexpr char kScanGone[] = "scan not found";
constexpr size_t kNetworkLimit = 256;

// A decimal integer from 0 to max, digits only.
std::optional<int64_t> Decimal(std::string_view text, int64_t max) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

// The network a listing asks for: "current" stands for the current inventory network id.
std::string RequestedNetwork(Service& s, const Request& q) {
  const std::string network = q.QueryValue("network");
  return network == "current" ? InventoryNetwork(*s.Config()) : network;
}

struct ScanLimits {
  int64_t hosts = explore::kMaxHosts;
  int64_t probes = explore::kMaxProbes;
  int64_t ports = 4096;
  int64_t probesPerSecond = 200;
  template <class V>
  void Fields(V& v) {
    v("hosts", hosts);
    v("probes", probes);
    v("ports", ports);
    v("probesPerSecond", probesPerSecond);
  }
};

struct ExploreOverview {
  std::vector<ScanJob> jobs;
  std::vector<std::string> knownTargets;
  bool allowed = false;
  std::string reason;
  std::string source;
  std::string interface;
  std::string subnet;
  std::string recommendedTarget;
  DiscoveryPreferences preferences;
  DiscoverySchedule schedule;
  std::string networkId;
  bool automaticAllowed = false;
  std::vector<int64_t> commonPorts;
  std::vector<explore::PortPreset> portPresets;
  DiscoveryStrategy strategy;
  ScanLimits limits;
  template <class V>
  void Fields(V& v) {
    v("jobs", jobs);
    v("knownTargets", knownTargets);
    v("allowed", allowed);
    v("reason", reason);
    v("source", source);
    v("interface", interface);
    v("subnet", subnet);
    v("recommendedTarget", recommendedTarget);
    v("preferences", preferences);
    v("schedule", schedule);
    v("networkId", networkId);
    v("automaticAllowed", automaticAllowed);
    v("commonPorts", commonPorts);
    v("portPresets", portPresets);
    v("strategy", strategy);
    v("limits", limits);
  }
};

struct InventoryList {
  std::vector<InventoryDevice> devices;
  int64_t exposureCount = 0;
  std::string networkId;
  int64_t deviceLimit = kListedDevices;
  int64_t serviceLimit = kServiceLimit;
  template <class V>
  void Fields(V& v) {
    v("devices", devices);
    v("exposureCount", exposureCount);
    v("networkId", networkId);
    v("deviceLimit", deviceLimit);
    v("serviceLimit", serviceLimit);
  }
};

struct DeviceLookup {
  std::string deviceId;
  std::string jobId;
  std::string ip;
  std::string mac;
  template <class V>
  void Fields(V& v) {
    v("deviceId", deviceId);
    v("jobId", jobId);
    v("ip", ip);
    v("mac", mac);
  }
};

struct RiskPolicy {
  int64_t version = 1;
  std::vector<risk::Rule> rules;
  template <class V>
  void Fields(V& v) {
    v("version", version);
    v("rules", rules);
  }
};

}  // namespace

namespace {

base::Result<ExploreOverview> Overview(Service& s) {
  const auto cfg = s.Config();
  const std::vector<Network> networks = Networks();
  const explore::ScanScope scope = BuildScanScope(*cfg, networks);
  const NetworkGuard guard = AssessNetwork(networks, *cfg);
  ExploreOverview o;
  auto jobs = ScanJobs(s.GetStore());
  if (!jobs) return std::unexpected(jobs.error());
  auto known = s.GetExplorer().KnownScanTargets(networks, true, *cfg);
  if (!known) return std::unexpected(known.error());
  o.jobs = std::move(*jobs);
  o.knownTargets = std::move(*known);
  o.allowed = cfg->onboarded && guard.allowed;
  o.reason = guard.title;
  o.source = cfg->bindAddress;
  o.interface = cfg->bindInterface;
  o.subnet = scope.homeCIDR;
  o.recommendedTarget = RecommendedScanTarget(scope);
  o.preferences = EffectiveDiscovery(*cfg);
  o.schedule = s.GetExplorer().ScheduleState();
  o.networkId = InventoryNetwork(*cfg);
  o.automaticAllowed = AutomaticAllowed(networks, *cfg);
  for (int p : explore::CommonPorts()) o.commonPorts.push_back(p);
  o.portPresets = explore::PortPresets();
  o.portPresets.front().count = static_cast<int64_t>(o.commonPorts.size());
  o.strategy = StrategyFor(o.preferences, scope);
  return o;
}

}  // namespace

Awaitable ExploreRoute(Service& s, Request&, Response& w) {
  auto overview = Overview(s);
  if (!overview) {
    ApiError(w, 500, overview.error().Message());
    co_return;
  }
  WriteJson(w, 200, json::ToValue(*overview));
}

Awaitable InventoryRoute(Service& s, Request& q, Response& w) {
  const std::string search = q.QueryValue("q");
  if (search.size() > kSearchLimit) {
    ApiError(w, 400, "search is too long");
    co_return;
  }
  const std::string network = RequestedNetwork(s, q);
  auto devices = InventoryDevices(s.GetStore(), network, search);
  auto exposed = ExposureCount(s.GetStore(), network);
  if (!devices || !exposed) {
    ApiError(w, 500, (!devices ? devices.error() : exposed.error()).Message());
    co_return;
  }
  InventoryList list;
  list.devices = std::move(*devices);
  list.exposureCount = *exposed;
  list.networkId = InventoryNetwork(*s.Config());
  WriteJson(w, 200, json::ToValue(list));
}

Awaitable InventoryDeviceRoute(Service& s, Request& q, Response& w) {
  auto detail = ReadInventoryDetail(s.GetStore(), q.PathValue("id"));
  if (!detail) {
    ApiError(w, 404, kDeviceGone);
    co_return;
  }
  WriteJson(w, 200, json::ToValue(*detail));
}

Awaitable InventoryAlertsRoute(Service& s, Request& q, Response& w) {
  auto device = StoredInventoryDevice(s.GetStore(), q.PathValue("id"));
  if (!device) {
    ApiError(w, 404, kDeviceGone);
    co_return;
  }
  const auto offsets = q.QueryValues("offset");
  const auto offset = offsets.empty() ? std::optional<int64_t>(0) : Decimal(offsets.front(), kAlertOffsetLimit);
  if (!offset) {
    ApiError(w, 400, "invalid alert offset");
    co_return;
  }
  auto page = DeviceAlerts(s.GetStore(), static_cast<uint64_t>(*offset), *device);
  if (!page) {
    ApiError(w, 500, page.error().Message());
    co_return;
  }
  WriteJson(w, 200, json::ToValue(*page));
}

Awaitable InventoryLabelRoute(Service& s, Request& q, Response& w) {
  DeviceLabel label;
  if (!Decode(w, q, label)) co_return;
  if (auto done = LabelInventoryDevice(s.GetStore(), q.PathValue("id"), label.label); !done) {
    StoreError(w, done.error(), 400, kDeviceGone);
    co_return;
  }
  s.Broadcast("event");
  WriteJson(w, 200, json::ToValue(OK{}));
}

Awaitable DiscoveryPreferencesRoute(Service& s, Request& q, Response& w) {
  DiscoveryPreferences prefs;
  if (!Decode(w, q, prefs)) co_return;
  if (auto valid = ValidateDiscovery(prefs); !valid) {
    ApiError(w, 400, valid.error().Message());
    co_return;
  }
  Config next = *s.Config();
  next.discovery = prefs;
  if (auto applied = s.Apply(false, std::move(next)); !applied) {
    ApiError(w, 409, applied.error().Message());
    co_return;
  }
  WriteJson(w, 200, json::ToValue(prefs));
}

Awaitable ScanStartRoute(Service& s, Request& q, Response& w) {
  explore::Request request;
  if (!Decode(w, q, request)) co_return;
  auto job = s.GetExplorer().StartOrigin("manual", std::move(request));
  if (!job) {
    ApiError(w, 409, job.error().Message());
    co_return;
  }
  WriteJson(w, 202, json::ToValue(*job));
}

Awaitable ScanGetRoute(Service& s, Request& q, Response& w) {
  auto detail = ReadScanDetail(s.GetStore(), q.PathValue("id"));
  if (!detail) {
    ApiError(w, 404, kScanGone);
    co_return;
  }
  WriteJson(w, 200, json::ToValue(*detail));
}

Awaitable ScanCancelRoute(Service& s, Request& q, Response& w) {
  const std::string id = q.PathValue("id");
  if (!s.GetExplorer().Stop(id)) {
    // A scan that was never stored is missing, as for its GET and DELETE; a stored one has ended.
    if (auto stored = ReadScanDetail(s.GetStore(), id); !stored) {
      StoreError(w, stored.error(), 500, kScanGone);
    } else {
      ApiError(w, 409, "scan is no longer running");
    }
    co_return;
  }
  WriteJson(w, 202, json::ToValue(OK{}));
}

Awaitable ScanDeleteRoute(Service& s, Request& q, Response& w) {
  auto deleted = DeleteScanJob(s.GetStore(), q.PathValue("id"));
  if (!deleted) {
    StoreError(w, deleted.error(), 500, kScanGone);
    co_return;
  }
  if (!*deleted) {
    ApiError(w, 409, "stop the scan before deleting its results");
    co_return;
  }
  WriteJson(w, 200, json::ToValue(OK{}));
}

Awaitable DeviceLookupRoute(Service& s, Request& q, Response& w) {
  const std::string network = q.QueryValue("network");
  const std::string ipText = q.QueryValue("ip"), macText = q.QueryValue("mac");
  if (network.size() > kNetworkLimit) {
    ApiError(w, 400, "invalid network identity");
    co_return;
  }
  DeviceLookup out;
  if (!ipText.empty()) {
    const auto ip = base::IPAddr::Parse(ipText);
    if (!ip) {
      ApiError(w, 400, "invalid address");
      co_return;
    }
    out.ip = ip->String();
  }
  if (!macText.empty()) {
    out.mac = CanonicalMac(base::ToLower(macText));
    if (out.mac.empty()) {
      ApiError(w, 400, "invalid MAC address");
      co_return;
    }
  }
  if (out.ip.empty() && out.mac.empty()) {
    ApiError(w, 400, "an address is required");
    co_return;
  }
  const ScannedDevice found =
      LookupScannedDevice(s.GetStore(), out.ip, out.mac, network, InventoryNetwork(*s.Config()));
  out.deviceId = found.deviceId;
  out.jobId = found.jobId;
  WriteJson(w, 200, json::ToValue(out));
}

Awaitable RiskPolicyRoute(Service&, Request&, Response& w) {
  WriteJson(w, 200, json::ToValue(RiskPolicy{.rules = risk::Catalog()}));
  co_return;
}

Awaitable ExposedServicesRoute(Service& s, Request& q, Response& w) {
  const std::string network = RequestedNetwork(s, q);
  if (network.size() > kNetworkLimit) {
    ApiError(w, 400, "invalid network");
    co_return;
  }
  const auto ports = q.QueryValues("port");
  if (ports.empty()) {
    auto summary = ReadExposureSummary(s.GetStore(), network);
    if (!summary) {
      ApiError(w, 500, summary.error().Message());
      co_return;
    }
    WriteJson(w, 200, json::ToValue(*summary));
    co_return;
  }
  const auto port = Decimal(ports.front(), 65535);
  if (!port || *port < 1) {
    ApiError(w, 400, "invalid port");
    co_return;
  }
  const auto offsets = q.QueryValues("offset");
  const auto offset = offsets.empty() || offsets.front().empty() ? std::optional<int64_t>(0)
                                                                   : Decimal(offsets.front(), 4096);
  if (!offset) {
    ApiError(w, 400, "invalid page");
    co_return;
  }
  auto detail = ReadExposureDetail(s.GetStore(), network, *port, *offset);
  if (!detail) {
    ApiError(w, 500, detail.error().Message());
    co_return;
  }
  WriteJson(w, 200, json::ToValue(*detail));
}

}  // namespace core
