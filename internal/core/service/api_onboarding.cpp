// The first-run routes (the completion of the initial setup, the onboarding status and the
// first-scan choice) and the data-sharing routes.
#include "core/config/validate.h"
#include "core/service/api.h"
#include "core/service/service.h"

namespace core {
namespace {

namespace json = base::json;

constexpr char kUnavailableAction[] = "this setup action is no longer available";

struct DiscoveryAction {
  std::string action;
  template <class V>
  void Fields(V& v) {
    v("action", action);
  }
};

struct OnboardingStatus {
  std::string state;
  bool viewed = false;
  std::string scanId;
  std::string target;
  std::string subnet;
  bool allowed = false;
  std::string reason;
  bool backgroundDiscovery = true;
  int64_t commonPorts = 0;
  std::optional<ScanDetail> job;
  template <class V>
  void Fields(V& v) {
    v("state", state);
    v("viewed", viewed);
    v("scanId", scanId);
    v("target", target);
    v("subnet", subnet);
    v("allowed", allowed);
    v("reason", reason);
    v("backgroundDiscovery", backgroundDiscovery);
    v("commonPorts", commonPorts);
    v("job", job, json::kOmitEmpty);
  }
};

base::Result<OnboardingStatus> Status(Service& s) {
  auto record = ReadOnboarding(s.GetStore());
  if (!record) return std::unexpected(record.error());
  const auto cfg = s.Config();
  const std::vector<Network> networks = Networks();
  const explore::ScanScope scope = BuildScanScope(*cfg, networks);
  const NetworkGuard guard = AssessNetwork(networks, *cfg);
  OnboardingStatus st;
  st.state = record->state;
  st.viewed = record->viewed;
  st.scanId = record->scanId;
  st.target = RecommendedScanTarget(scope);
  st.subnet = scope.homeCIDR;
  st.allowed = cfg->onboarded && guard.allowed;
  st.reason = guard.title;
  st.backgroundDiscovery = EffectiveDiscovery(*cfg).enabled;
  st.commonPorts = static_cast<int64_t>(explore::CommonPorts().size());
  if (!record->scanId.empty()) {
    if (auto job = ReadScanDetail(s.GetStore(), record->scanId)) {
      if (record->state == "running" && job->job.state != "running") {
        st.state = job->job.state == "completed" ? "completed" : "interrupted";
      }
      st.job = std::move(*job);
    }
  }
  return st;
}

// The first-run scan: the home network's common ports, with banners.
explore::Request FirstScan(Service& s) {
  explore::Request r;
  r.scope = "network";
  r.target = RecommendedScanTarget(BuildScanScope(*s.Config(), Networks()));
  r.mode = "ports";
  r.portSet = "common";
  r.banners = true;
  r.timeoutMs = 800;
  return r;
}

}  // namespace

Awaitable OnboardingCompleteRoute(Service& s, Request& q, Response& w) {
  core::Config cfg;
  if (!Decode(w, q, cfg)) co_return;
  cfg.onboarded = true;
  if (auto applied = s.Apply(true, std::move(cfg)); !applied) {
    ApiError(w, 409, applied.error().Message());
    co_return;
  }
  WriteJson(w, 200, json::ToValue(s.SnapshotConfig()));
}

Awaitable OnboardingRoute(Service& s, Request&, Response& w) {
  auto st = Status(s);
  if (!st) {
    ApiError(w, 500, st.error().Message());
    co_return;
  }
  WriteJson(w, 200, json::ToValue(*st));
}

Awaitable OnboardingDiscoveryRoute(Service& s, Request& q, Response& w) {
  DiscoveryAction body;
  if (!Decode(w, q, body)) co_return;
  base::Status done;
  if (body.action == "scan") {
    auto job = s.GetExplorer().StartOrigin("first-run", FirstScan(s));
    if (!job) done = std::unexpected(job.error());
  } else if (body.action == "skip" || body.action == "dismiss") {
    done = s.GetExplorer().EditOnboarding([&](Onboarding& record) -> base::Status {
      if (body.action == "skip" && (record.state == "pending" || record.state == "interrupted")) {
        record.state = "skipped";
      } else if (body.action == "dismiss" && record.state == "completed") {
        record.viewed = true;
      } else {
        return base::Fail(kUnavailableAction);
      }
      return {};
    });
  } else {
    ApiError(w, 400, "choose scan, skip or dismiss");
    co_return;
  }
  if (!done) {
    ApiError(w, 409, done.error().Message());
    co_return;
  }
  auto st = Status(s);
  if (!st) {
    ApiError(w, 500, st.error().Message());
    co_return;
  }
  WriteJson(w, 200, json::ToValue(*st));
  s.Broadcast("explore");
}

Awaitable SharingRoute(Service& s, Request&, Response& w) {
  auto st = SharingStatus(s.GetStore());
  if (!st) {
    ApiError(w, 500, "sharing status unavailable");
    co_return;
  }
  WriteJson(w, 200, json::ToValue(*st));
}

Awaitable SharingPreviewRoute(Service&, Request& q, Response& w) {
  SharingPreferences prefs;
  if (!Decode(w, q, prefs)) co_return;
  if (prefs.profile.empty()) prefs.profile = "minimal";
  if (auto valid = ValidateSharing(prefs); !valid) {
    ApiError(w, 400, valid.error().Message());
    co_return;
  }
  WriteJson(w, 200, SharingPreview(prefs));
}

}  // namespace core
