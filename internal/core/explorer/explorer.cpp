#include "core/explorer/explorer.h"

#include <algorithm>

#include "base/ip.h"
#include "core/config/helpers.h"
#include "core/notify/notify.h"

namespace core {
namespace {

bool RetainSecrets(const Config& cfg) { return cfg.secretCapture == "retain"; }

}  // namespace

std::string RecommendedScanTarget(const explore::ScanScope& scope) {
  const auto home = base::IPPrefix::Parse(scope.homeCIDR);
  if (home && home->Addr().Is4() && !home->Addr().IsLoopback()) {
    if (home->Bits() >= 24) return home->Masked().String();
    if (const auto bind = base::IPAddr::Parse(scope.bindAddress); bind && bind->Is4()) {
      return base::IPPrefix(*bind, 24).Masked().String();
    }
  }
  return scope.bindAddress;
}

base::Result<std::unique_ptr<Explorer>> Explorer::New(Store& store, ExplorerHost& host, diagnostics::Logger log) {
  VS_TRY(store.Transact([](Transaction& tx) -> base::Status {
    auto interrupted = tx.Exec(
        "UPDATE scan_jobs SET state='interrupted',data=json_set(data,'$.state','interrupted','$.phase','Stopped',"
        "'$.message','Background service restarted; partial results retained','$.finished',?) WHERE state='running'",
        base::Now().Format());
    if (!interrupted) return std::unexpected(interrupted.error());
    // The onboarding record belongs to onboarding: only its state changes here.
    auto onboarding = tx.Exec(
        "UPDATE settings SET value=json_set(value,'$.state','interrupted') WHERE key='onboarding' AND "
        "json_valid(value) AND json_extract(value,'$.state')='running'");
    if (!onboarding) return std::unexpected(onboarding.error());
    return {};
  }));
  VS_TRY(BackfillInventory(store));
  VS_TRY(BackfillInventoryOS(store));
  const auto cfg = host.CurrentConfig();
  auto recovered = RecoverPendingDiscoveries(store, RetainSecrets(*cfg));
  if (!recovered) return std::unexpected(recovered.error());
  for (const Incident& incident : *recovered) QueueNotifications(store, *cfg, incident);
  return std::unique_ptr<Explorer>(new Explorer(store, host, std::move(log)));
}

Explorer::~Explorer() { Close(); }

bool Explorer::Closing() {
  std::lock_guard lock(mu_);
  return closing_;
}

bool Explorer::Busy() {
  std::lock_guard lock(mu_);
  return !active_.empty() || closing_;
}

void Explorer::Cancel(const std::string& cause) {
  std::lock_guard lock(mu_);
  if (!cancel_) return;
  if (cause_.empty()) cause_ = cause;
  cancel_->request_stop();
}

std::string Explorer::Cause() {
  std::lock_guard lock(mu_);
  return cause_;
}

base::Result<ScanJob> Explorer::StartOrigin(std::string_view origin, explore::Request request) {
  if (origin == "automatic" || origin == "first-run") request.includeLocalDecoys = false;
  std::lock_guard lock(mu_);
  if (closing_ || host_.Context().stop_requested()) return base::Fail("background service is stopping");
  if (!active_.empty()) return base::Fail("a scan is already running; cancel it or wait for it to finish");
  if (origin == "automatic" && AwaitingFirstScan(store_)) return base::Fail("waiting for your first scan choice");
  if (origin == "first-run") {
    auto onboarding = ReadOnboarding(store_);
    if (!onboarding) return std::unexpected(onboarding.error());
    if (onboarding->state != "pending" && onboarding->state != "interrupted") {
      return base::Fail("the initial scan has already been completed or skipped");
    }
  }
  const auto cfg = host_.CurrentConfig();
  const std::vector<Network> networks = Networks();
  const NetworkGuard guard = AssessNetwork(networks, *cfg);
  if (!cfg->onboarded || !guard.allowed) return base::Fail("scanning unavailable: " + guard.title);
  const std::string& scope = request.scope;
  if (scope != "" && scope != "network" && scope != "known" && scope != "device") {
    return base::Fail("choose network, known devices or one device");
  }
  if (scope == "known") {
    auto known = KnownScanTargets(networks, request.includeLocalDecoys, *cfg);
    if (!known) return std::unexpected(known.error());
    if (known->empty()) return base::Fail("no eligible devices on this network yet; scan the network first");
    request.targets = std::move(*known);
    request.target.clear();
  }
  if (scope == "device" && (!base::IPAddr::Parse(request.target) || !request.targets.empty())) {
    return base::Fail("enter one device IP address");
  }
  auto plan = explore::Prepare(std::move(request), BuildScanScope(*cfg, networks));
  if (!plan) return std::unexpected(plan.error());

  ScanJob job;
  job.networkId = InventoryNetwork(*cfg);
  job.origin = std::string(origin);
  job.id = ID();
  job.request = plan->request;
  job.state = "running";
  job.phase = "Scanning";
  job.started = Now();
  job.source = plan->source;
  job.interface = cfg->bindInterface;
  job.total = plan->total;
  job.targets = static_cast<int64_t>(plan->hosts.size());
  job.skippedHosts = plan->skippedHosts;
  if (auto saved = SaveScanAlerts(store_, nullptr, job, RetainSecrets(*cfg)); !saved) {
    return base::Fail("could not save scan: " + saved.error().Message());
  }
  log_.Record("scan.started", {.count = job.targets});

  // The last job's task has cleared active_ already: all that is left of it is its return.
  if (job_.joinable()) job_.join();
  std::stop_source cancel;
  active_ = job.id;
  cancel_ = cancel;
  cause_.clear();
  job_ = std::thread([this, plan = std::move(*plan), job, cancel, cfg]() mutable {
    Run(std::move(plan), std::move(job), std::move(cancel), std::move(cfg));
    std::lock_guard done(mu_);
    active_.clear();
    cancel_.reset();
  });
  return job;
}

bool Explorer::Stop(std::string_view id) {
  std::lock_guard lock(mu_);
  if (id != active_ || !cancel_) return false;
  if (cause_.empty()) cause_ = "Cancelled by you";
  cancel_->request_stop();
  return true;
}

void Explorer::Close() {
  std::thread job;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    if (cancel_) {
      if (cause_.empty()) cause_ = "Background service stopped";
      cancel_->request_stop();
    }
    job = std::move(job_);
  }
  if (job.joinable()) job.join();
  std::unique_lock done(doneMu_);
  scheduleDone_.wait(done, [this] { return !scheduleExpected_ || scheduleEnded_; });
}

base::Result<std::vector<std::string>> Explorer::KnownScanTargets(const std::vector<Network>& networks,
                                                                  bool includeLocalDecoys, const Config& cfg) {
  auto devices = DiscoveryDevices(store_, InventoryNetwork(cfg));
  if (!devices) return std::unexpected(devices.error());
  std::vector<std::string> own = {cfg.bindAddress};
  for (const Network& n : networks) own.push_back(n.address);
  const explore::ScanScope scope = BuildScanScope(cfg, networks);
  std::vector<base::IPAddr> targets;
  for (const InventoryDevice& d : *devices) {
    if (d.addressReassigned) continue;
    const auto address = base::IPAddr::Parse(d.ip);
    if (!address || address->IsLoopback()) continue;
    if (std::find(targets.begin(), targets.end(), *address) != targets.end()) continue;
    if (!includeLocalDecoys && std::find(own.begin(), own.end(), d.ip) != own.end()) continue;
    explore::Request probe{.target = d.ip, .mode = "discovery"};
    if (!explore::Prepare(probe, scope)) continue;
    targets.push_back(*address);
  }
  std::sort(targets.begin(), targets.end());
  std::vector<std::string> out;
  for (const base::IPAddr& a : targets) out.push_back(a.String());
  return out;
}

}  // namespace core
