// The exchange with the cloud: one cycle of the state machine, the import of a finished result,
// the loop and the routes.
#include <algorithm>
#include <cstdio>
#include <set>

#include "base/random.h"
#include "base/strings.h"
#include "core/alerts/policy.h"
#include "core/config/helpers.h"
#include "core/external/external.h"
#include "core/sharing/sharing.h"
#include "risk/risk.h"

namespace core {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;

constexpr char kUnavailable[] = "Vellastone Cloud is unavailable; retrying automatically";
constexpr char kInvalidResponse[] = "invalid external scan response";
constexpr char kInvalidResult[] = "invalid external scan result";
constexpr char kTokenPrefix[] = "vxs_";
constexpr int64_t kDay = 24 * 3600;

struct PreferencesReply {
  std::string target;
  bool enabled = false;
  template <class V>
  void Fields(V& v) {
    v("target", target);
    v("enabled", enabled);
  }
};

struct Receipt {
  std::string id;
  template <class V>
  void Fields(V& v) {
    v("id", id);
  }
};

struct Finding {
  int64_t port = 0;
  std::string protocol;
  std::string banner;
  template <class V>
  void Fields(V& v) {
    v("port", port);
    v("protocol", protocol);
    v("banner", banner);
  }
};

struct Result {
  std::string target;
  std::string status;
  std::vector<Finding> findings;
  template <class V>
  void Fields(V& v) {
    v("target", target);
    v("status", status);
    v("findings", findings);
  }
};

struct JobReply {
  std::string id;
  std::string state;
  int64_t finishedAt = 0;
  std::optional<Result> result;
  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("state", state);
    v("finishedAt", finishedAt);
    v("result", result);
  }
};

bool Hex24(std::string_view s) {
  return s.size() == 24 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string HTTPErrorText(int status) {
  if (status == 409) return "this public address was scanned recently; another scan can run after one hour";
  return "Vellastone Cloud could not accept this request (HTTP " + std::to_string(status) +
         "); retrying automatically";
}

std::string Format(const char* fmt, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

RouteReply Refusal(int status, const std::string& message) {
  json::Value v = json::Value::object();
  v["error"] = message;
  return RouteReply{status, v};
}

Event ExternalEvent(const ExternalScanState& state, const std::string& job, base::Time now) {
  Event e;
  e.origin = "external";
  e.deviceName = "Public network address";
  e.moduleId = "external-scan";
  e.at = now;
  e.networkId = "external:" + state.network;
  e.sourceIp = state.target;
  e.sessionId = job;
  e.policyVersion = 1;
  return e;
}

// One call of the cloud's external-scan API, its reply decoded into out (extra members are
// ignored); status is the HTTP status of a refusal, else 0.
template <class T>
base::Status Call(const httpclient::Request& client, const ExternalScanState& state, std::string_view method,
                  std::string_view path, const std::optional<json::Value>& body,
                  std::chrono::steady_clock::time_point deadline, int& status, T& out) {
  status = 0;
  httpclient::Request req = client;
  req.method = std::string(method);
  req.url = ExternalEndpoint() + std::string(path);
  req.headers = {{"Authorization", "Bearer " + state.token},
                 {"Content-Type", "application/json"},
                 {"User-Agent", "Vellastone-ExternalScan/1"}};
  if (body) req.body = json::Write(*body);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= 0ms) return base::Fail(kUnavailable);
  req.timeout = left;
  auto answer = httpclient::Do(req);
  if (!answer) return base::Fail(kUnavailable);
  if (answer->status < 200 || answer->status > 299) {
    status = answer->status;
    return base::Fail(HTTPErrorText(answer->status));
  }
  if (answer->truncated) return base::Fail(kInvalidResponse);
  if (!json::Decode(answer->body, out, false)) return base::Fail(kInvalidResponse);
  return {};
}

}  // namespace

void ExternalScanner::SaveState(const ExternalScanState& state) { (void)store_.Set("external-scans", state); }

void ExternalScanner::Cycle(base::Time now) {
  std::unique_lock lock(mu_);
  const std::shared_ptr<const Config> cfg = config_();
  ExternalScanState state = ExternalState(store_);
  if (!state.prefs.enabled && !state.revoke) return;
  const bool allowed = state.prefs.enabled && ExternalNetworkAllowed(state.network, *cfg);
  const httpclient::Request client = ExternalHTTPClient(*cfg);
  const auto deadline = std::chrono::steady_clock::now() + 12s;
  int status = 0;
  // The cloud calls run without the lock, so that the routes never wait for the cloud. A route
  // that saved the state meanwhile wins: the cycle drops what it learnt, and the route's kick
  // runs the next cycle on what the route saved. A route whose save failed changed nothing, so
  // the cycle keeps what it learnt.
  const uint64_t seen_changes = changes_;
  auto call = [&](std::string_view method, std::string_view path, const std::optional<json::Value>& body,
                  auto& out) -> std::optional<base::Status> {
    lock.unlock();
    base::Status answer = Call(client, state, method, path, body, deadline, status, out);
    lock.lock();
    if (changes_ != seen_changes) return std::nullopt;
    return answer;
  };

  ExternalScanPreferences prefs = state.prefs;
  prefs.enabled = allowed;
  PreferencesReply seen;
  const auto called = call("PUT", "/preferences", json::ToValue(prefs), seen);
  if (!called) return;
  const base::Status& told = *called;
  if (!told) {
    state.status = "unavailable";
    state.message = told.error().Message();
    SaveState(state);
    return;
  }
  if (!allowed) {
    state.revoke = false;
    state.job.clear();
    state.request.clear();
    state.status = "paused";
    state.message = "External scans are paused outside the approved home network.";
    if (!state.prefs.enabled) {
      state.status = "disabled";
      state.message = "External scans are off.";
    }
    SaveState(state);
    return;
  }
  if (!ValidExternalTarget(seen.target) || !seen.enabled) {
    state.status = "unavailable";
    state.message = "The API did not confirm a public IPv4 address.";
    SaveState(state);
    return;
  }
  if (seen.target != state.target) {
    state.job.clear();
    state.request.clear();
    state.target = seen.target;
    state.scanNow = true;
    state.baseline.clear();
    state.baselineTarget.clear();
  }

  std::optional<std::string> failure;
  if (!state.job.empty()) {
    JobReply job;
    const auto asked = call("GET", "/" + httpclient::PathEscape(state.job), std::nullopt, job);
    if (!asked) return;
    const base::Status& queried = *asked;
    if (!queried && status == 404) {
      state.job.clear();
      state.request.clear();
      state.scanNow = state.prefs.daily;
      state.status = "expired";
      state.message = "This scan has expired. A fresh scan can be requested.";
      SaveState(state);
      return;
    }
    if (!queried) {
      failure = queried.error().Message();
    } else if (job.id != state.job) {
      failure = "scan response did not match the pending job";
    } else if (job.state == "queued" || job.state == "running") {
      state.status = job.state;
      state.message = "Checking your public address from outside your network.";
    } else if (job.state == "failed" || job.state == "cancelled") {
      state.job.clear();
      state.request.clear();
      state.scanNow = false;
      state.status = job.state;
      state.nextScan = now.Unix() + kDay;
      state.message = "Scan did not complete. No ports were marked closed.";
    } else if (job.state == "completed") {
      const json::Value result = job.result ? json::ToValue(*job.result) : json::Value();
      auto imported = Import(state, job.id, result, *cfg, now);
      if (imported) return;
      failure = imported.error().Message();
    } else {
      failure = "invalid external scan state";
    }
  } else if (state.scanNow || (state.prefs.daily && now.Unix() >= state.nextScan)) {
    if (!ExternalNetworkAllowed(state.network, *config_())) return;
    if (state.request.empty()) {
      state.request = ID();
      if (!store_.Set("external-scans", state)) return;
    }
    json::Value body = json::Value::object();
    body["requestId"] = state.request;
    Receipt r;
    const auto requested = call("POST", "", body, r);
    if (!requested) return;
    const base::Status& receipt = *requested;
    if (!receipt) {
      failure = receipt.error().Message();
    } else if (!Hex24(r.id)) {
      failure = "invalid external scan receipt";
    } else {
      state.job = r.id;
      state.status = "queued";
      state.scanNow = false;
      state.message = "Waiting for a scanner.";
    }
  }
  if (failure) {
    state.status = "unavailable";
    state.message = *failure;
  }
  SaveState(state);
}

base::Status ExternalScanner::Import(ExternalScanState& state, const std::string& job, const json::Value& value,
                                     const Config& cfg, base::Time now) {
  Result result;
  if (job != state.job || value.is_null() || !json::Decode(json::Write(value), result, false) ||
      result.status != "completed" || result.target != state.target || !ValidExternalTarget(result.target) ||
      result.findings.size() > 100) {
    return base::Fail(kInvalidResult);
  }
  const std::set<int64_t> selected(state.prefs.ports.begin(), state.prefs.ports.end());
  std::map<int64_t, const Finding*> found;
  for (const Finding& f : result.findings) {
    if (!selected.contains(f.port) || f.banner.size() > 8192) return base::Fail("invalid external scan port");
    if (!found.emplace(f.port, &f).second) return base::Fail("duplicate external scan port");
  }
  ExternalScanState next = state;
  std::vector<Event> events;
  if (job != state.lastJob) {
    const bool fresh = next.baseline.empty() || next.baselineTarget != next.target;
    if (fresh) {
      next.baseline.clear();
      next.baselineTarget = next.target;
    }
    std::map<std::string, bool> baseline;
    for (int64_t port : selected) {
      const std::string key = std::to_string(port);
      const auto hit = found.find(port);
      const bool responded = hit != found.end();
      const auto before = next.baseline.find(key);
      if (responded && (before == next.baseline.end() || !before->second)) {
        const Finding& f = *hit->second;
        Event e = ExternalEvent(next, job, now);
        e.detection = "external.port-open";
        e.kind = "internet-port-open";
        e.id = job + "-" + key;
        e.destination = next.target + ":" + key;
        e.severity = ExternalPortSeverity(port);
        e.summary = Format("TCP %lld is reachable from the internet", static_cast<long long>(port));
        e.evidence = Format(
            "Public target: %s\nTCP port: %lld\nProbe: external SYN scan\nScan ID: %s\nService access and "
            "vulnerabilities were not tested.",
            next.target.c_str(), static_cast<long long>(port), job.c_str());
        if (!f.banner.empty()) e.evidence += "\nResponse (truncated):\n" + SharingText(f.banner, 2048, false);
        risk::ExposureObservation exposure;
        exposure.port = port;
        const std::string protocol = base::ToLower(f.protocol);
        if (protocol == "ssh" || protocol == "http" || protocol == "https") {
          exposure.service = base::ToUpper(protocol);
          exposure.confirmed = true;
        } else {
          exposure.service = risk::Assess(port, "", "", false, false).service;
        }
        exposure.change = "new";
        e.exposure = exposure;
        events.push_back(std::move(e));
      }
      baseline[key] = responded;
    }
    next.baseline = std::move(baseline);
    if (fresh && found.empty()) {
      Event e = ExternalEvent(next, job, now);
      e.detection = "external.scan-complete";
      e.kind = "scan-complete";
      e.summary = "No selected TCP ports responded to the external scan";
      e.severity = "info";
      e.id = job + "-clear";
      e.evidence = Format(
          "Checked %zu selected TCP ports on %s. This does not assess UDP, IPv6, other ports, or prove the network "
          "is safe.",
          selected.size(), next.target.c_str());
      events.push_back(std::move(e));
    }
    next.lastJob = job;
    next.lastScan = now.Unix();
    next.nextScan = now.Unix() + kDay;
    next.status = "completed";
    next.message = Format("%zu of %zu selected TCP ports responded.", found.size(), selected.size());
  } else {
    // Imported before: only the job is let go, so that it is not queried again.
    next.status = "completed";
  }
  next.job.clear();
  next.request.clear();
  next.scanNow = false;

  std::vector<Incident> alerting;
  const bool retain = cfg.secretCapture == "retain";
  VS_TRY(store_.Transact([&](Transaction& tx) -> base::Status {
    for (Event& e : events) {
      Event prepared = store_.PrepareSecrets(retain, e);
      auto recorded = store_.RecordEvent(tx, prepared);
      if (!recorded) return std::unexpected(recorded.error());
      if (MeetsAlertThreshold(recorded->severity, cfg.alertThreshold)) alerting.push_back(recorded->incident);
    }
    auto saved = tx.Exec(
        "INSERT INTO settings(key,value) VALUES('external-scans',?) ON CONFLICT(key) DO UPDATE SET "
        "value=excluded.value",
        json::Encode(next));
    if (!saved) return std::unexpected(saved.error());
    return {};
  }));
  state = std::move(next);
  for (const Incident& incident : alerting) QueueNotifications(store_, cfg, incident);
  if (!events.empty() && broadcast_) broadcast_("event");
  return {};
}

void ExternalScanner::Kick() {
  {
    std::lock_guard lock(kickMu_);
    kick_ = true;
  }
  kicked_.notify_one();
}

void ExternalScanner::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    Cycle(Now());
    std::unique_lock lock(kickMu_);
    if (!kicked_.wait_for(lock, stop, 60s, [this] { return kick_; }) && stop.stop_requested()) return;
    kick_ = false;
  }
}

RouteReply ExternalScanner::Overview() {
  const std::shared_ptr<const Config> cfg = config_();
  std::lock_guard lock(mu_);
  const ExternalScanState state = ExternalState(store_);
  json::Value v = json::Value::object();
  v["preferences"] = json::ToValue(state.prefs);
  v["target"] = state.target;
  v["status"] = state.status;
  v["message"] = state.message;
  v["lastScan"] = state.lastScan;
  v["nextScan"] = state.nextScan;
  v["openPorts"] = std::count_if(state.baseline.begin(), state.baseline.end(), [](const auto& e) { return e.second; });
  v["defaultPorts"] = DefaultExternalPorts();
  v["networkReady"] = ExternalNetworkAllowed(cfg->networkFingerprint, *cfg);
  return {200, v};
}

RouteReply ExternalScanner::Save(ExternalScanPreferences prefs) {
  if (auto valid = ValidateExternalPreferences(prefs); !valid) return Refusal(400, valid.error().Message());
  std::sort(prefs.ports.begin(), prefs.ports.end());
  const std::shared_ptr<const Config> cfg = config_();
  if (prefs.enabled && !ExternalNetworkAllowed(cfg->networkFingerprint, *cfg)) {
    return Refusal(409, "connect to your approved home network before enabling external scans");
  }
  {
    std::lock_guard lock(mu_);
    ExternalScanState state = ExternalState(store_);
    if (state.token.empty() && prefs.enabled) state.token = kTokenPrefix + base::NewToken();
    const bool wasOff = !state.prefs.enabled;
    const bool portsChanged = json::Write(json::ToValue(state.prefs.ports)) != json::Write(json::ToValue(prefs.ports));
    state.prefs = prefs;
    state.network = cfg->networkFingerprint;
    state.revoke = !prefs.enabled && !state.token.empty();
    if (!prefs.enabled) {
      state.status = "disabled";
      state.scanNow = false;
      state.message = "External scans are off.";
    } else if (wasOff || portsChanged) {
      state.scanNow = true;
      state.status = "pending";
      state.job.clear();
      state.request.clear();
      state.message = "Waiting for Vellastone Cloud.";
    }
    if (auto saved = store_.Set("external-scans", state); !saved) return Refusal(500, saved.error().Message());
    ++changes_;
  }
  Kick();
  json::Value v = json::Value::object();
  v["saved"] = true;
  return {200, v};
}

RouteReply ExternalScanner::RunNow(base::Time now) {
  const std::shared_ptr<const Config> cfg = config_();
  {
    std::lock_guard lock(mu_);
    ExternalScanState state = ExternalState(store_);
    if (!state.prefs.enabled || !ExternalNetworkAllowed(state.network, *cfg)) {
      return Refusal(409, "enable external scans on your approved home network first");
    }
    if (!state.job.empty() || now.Unix() - state.lastScan < 3600) {
      return Refusal(409, "a scan is in progress or completed within the last hour");
    }
    state.scanNow = true;
    if (auto saved = store_.Set("external-scans", state); !saved) return Refusal(500, saved.error().Message());
    ++changes_;
  }
  Kick();
  json::Value v = json::Value::object();
  v["queued"] = true;
  return {202, v};
}

}  // namespace core
