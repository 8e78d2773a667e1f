#include "core/enginehost/enginehost.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/digest.h"
#include "base/file.h"
#include "core/enginehost/admission.h"
#include "core/enginehost/ahead.h"
#include "core/enginehost/worker.h"
#include "engineipc/codec.h"
#include "engineipc/frame.h"
#include "engineipc/messages.h"

namespace core {
namespace {

constexpr auto kBootLimit = std::chrono::seconds(12);

// The options of a worker of `host` that ends with ctx or after eff's sessionSeconds.
EngineWorker::Options WorkerOptions(const std::string& path, const Context& ctx, const engineipc::Limits& eff,
                                    EngineHost* host, const EngineHostOptions& options) {
  EngineWorker::Options o;
  o.path = path;
  o.context = ctx;
  o.context.deadline = std::min(ctx.deadline, Clock::now() + std::chrono::seconds(eff.sessionSeconds));
  o.host = host;
  o.memoryBudget = options.memoryBudget;
  o.threadBudget = options.threadBudget;
  return o;
}
constexpr auto kSelfTestLimit = std::chrono::seconds(15);
constexpr size_t kVerifiedPairs = 128;
constexpr int64_t kCoverageSeconds = 90;

}  // namespace

base::Result<std::unique_ptr<EngineHost>> NewIsolatedEngineHost(std::stop_token stop, const std::string& worker_path,
                                                                 EngineHostOptions options) {
  auto st = base::Stat(worker_path);
  if (!st || !S_ISREG(st->st_mode)) {
    return base::Fail("isolated engine worker is missing; repair the application installation");
  }
  signal(SIGPIPE, SIG_IGN);
  RemoveStaleWorkerDirs();
  return std::unique_ptr<EngineHost>(new EngineHost(std::move(stop), worker_path, std::move(options)));
}

EngineHost::EngineHost(std::stop_token stop, std::string worker_path, EngineHostOptions options)
    : stop_(std::move(stop)), workerPath_(std::move(worker_path)), options_(std::move(options)) {
  WorkersAhead::Options ahead;
  ahead.boot = [this](std::stop_token stop, const std::vector<std::string>& engines, bool routing,
                      const engineipc::Limits& limits, bool origin) -> base::Result<std::shared_ptr<EngineWorker>> {
    // Ended by the host's stop too.
    std::stop_source both;
    std::stop_callback by_pool(stop, [&both] { both.request_stop(); });
    std::stop_callback by_host(stop_, [&both] { both.request_stop(); });
    auto worker = StartBundle(Context{both.get_token()}, engines, routing, limits, true, origin);
    if (worker && both.stop_requested()) (*worker)->Cancel();
    return worker;
  };
  ahead.fork = [this](std::stop_token stop, EngineWorker& origin,
                      const engineipc::Limits& limits) -> base::Result<std::shared_ptr<EngineWorker>> {
    std::stop_source both;
    std::stop_callback by_pool(stop, [&both] { both.request_stop(); });
    std::stop_callback by_host(stop_, [&both] { both.request_stop(); });
    auto worker = ForkWorker(Context{both.get_token()}, origin, limits);
    if (worker && both.stop_requested()) (*worker)->Cancel();
    return worker;
  };
  ahead.admitted = [this] { return slots_.load(); };
  ahead.places = kWorkerSlots;
  ahead_ = std::make_unique<WorkersAhead>(std::move(ahead));
}

void EngineHost::KeepAhead(std::vector<AheadDecoy> decoys) {
  std::vector<WorkersAhead::Decoy> keep;
  for (AheadDecoy& d : decoys) {
    keep.push_back({std::move(d.key), std::move(d.engineFiles), d.routing, d.limits.Effective()});
  }
  ahead_->Keep(std::move(keep));
}

size_t EngineHost::WaitingAhead() const { return ahead_->Waiting(); }
uint64_t EngineHost::WaitingAheadMemory() const { return ahead_->Memory(); }

EngineHost::~EngineHost() { Close(); }

base::Result<std::string> ReadEngineFile(const std::string& path) {
  base::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::Error::Sys("open " + path, errno));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return base::Fail(base::Error::Sys("stat " + path, errno));
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > engineipc::kMaxArtifactFrame) {
    return base::Fail("engine must be a regular file of at most 16 MiB");
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::Sys("read " + path, errno));
    if (n == 0) return base::Fail("read " + path + ": unexpected end of file");
    got += static_cast<size_t>(n);
  }
  char extra;
  ssize_t n;
  while ((n = read(fd.get(), &extra, 1)) < 0 && errno == EINTR) {
  }
  if (n != 0) return base::Fail("engine changed while being read");
  return bytes;
}

base::Result<std::shared_ptr<EngineWorker>> EngineHost::StartWorker(const Context& ctx, const std::string& engine_path,
                                                                    const engineipc::Limits& limits) {
  auto engine = ReadEngineFile(engine_path);
  if (!engine) return std::unexpected(engine.error());
  return StartBundle(ctx, {std::move(*engine)}, false, limits);
}

base::Result<std::shared_ptr<EngineWorker>> EngineHost::StartBundle(const Context& ctx,
                                                                    const std::vector<std::string>& engines,
                                                                    bool routing, const engineipc::Limits& limits,
                                                                    bool ahead, bool origin) {
  if (engines.empty() || engines.size() > static_cast<size_t>(engineipc::kMaxArtifacts) ||
      (engines.size() > 1 && !routing)) {
    return base::Fail("invalid shared engine count");
  }
  size_t total = 0;
  for (const std::string& e : engines) {
    if (e.empty() || e.size() > engineipc::kMaxArtifactFrame) return base::Fail("invalid engine size");
    total += e.size();
  }
  if (total > engineipc::kMaxArtifactsTotal) return base::Fail(engineipc::kArtifactsTooLarge);
  const engineipc::Limits eff = limits.Effective();
  VS_TRY(eff.Validate());

  EngineWorker::Options o = WorkerOptions(workerPath_, ctx, eff, this, options_);
  o.origin = origin;
  auto worker = EngineWorker::Start(o);
  if (!worker) return worker;

  engineipc::Boot boot;
  boot.limits = eff;
  boot.routing = routing;
  boot.artifacts = static_cast<int64_t>(engines.size());
  boot.ahead = ahead;
  const std::string boot_json = base::json::Encode(boot);
  const int input = (*worker)->Input();
  auto ready = (*worker)->Exchange(
      [&](const engineipc::WaitReady& wait) -> base::Status {
        VS_TRY(engineipc::SendJSON(input, boot_json, wait));
        for (const std::string& e : engines) VS_TRY(engineipc::Write(input, e, wait));
        return {};
      },
      kBootLimit);
  if (!ready || ready->version != engineipc::kProtocolVersion) {
    (*worker)->Close();
    if (!ready) return std::unexpected(ready.error());
    return base::Fail("incompatible engine worker");
  }
  return worker;
}

base::Result<std::shared_ptr<EngineWorker>> EngineHost::ForkWorker(const Context& ctx, EngineWorker& origin,
                                                                   const engineipc::Limits& limits) {
  return EngineWorker::Fork(origin, WorkerOptions(workerPath_, ctx, limits.Effective(), this, options_), kBootLimit);
}


base::Status EngineHost::Track(const std::shared_ptr<EngineWorker>& w) {
  std::lock_guard lock(mu_);
  if (closed_) {
    w->Close();
    return base::Fail("engine host is stopped");
  }
  workers_.insert(w);
  return {};
}

void EngineHost::Release(const std::shared_ptr<EngineWorker>& w) {
  w->Close();
  std::lock_guard lock(mu_);
  workers_.erase(w);
}

void EngineHost::ResourceStopped(int64_t now_unix) {
  resourceKills_.fetch_add(1);
  lastResourceStop_.store(now_unix);
  lastRejection_.store(now_unix);
}

void EngineHost::TaskFailed(std::string_view task, std::string_view what) const {
  if (options_.taskFailed) options_.taskFailed(task, what);
}

base::Status EngineHost::ValidateLimits(const std::string& engine_path, const engineipc::Limits& limits) {
  auto engine = ReadEngineFile(engine_path);
  if (!engine) return std::unexpected(engine.error());
  const std::string key = base::Sha256(*engine) + base::json::Encode(limits.Effective());
  {
    std::lock_guard lock(mu_);
    if (verified_.contains(key)) return {};
  }
  VS_TRY(SelfTestBytes(*engine, limits));
  std::lock_guard lock(mu_);
  if (verified_.size() >= kVerifiedPairs) verified_.clear();
  verified_.insert(key);
  return {};
}

base::Status EngineHost::SelfTestBytes(const std::string& engine, const engineipc::Limits& limits) {
  auto slot = AcquireClass("validation", "", "", limits);
  if (!slot) return std::unexpected(slot.error());
  const Context ctx{stop_, Clock::now() + kSelfTestLimit};
  auto worker = StartBundle(ctx, {engine}, false, limits);
  if (!worker) return std::unexpected(worker.error());
  VS_TRY(Track(*worker));
  sdk::Input in;
  in.kind = sdk::kCallTest;
  auto out = (*worker)->Call(limits, in);
  Release(*worker);
  if (!out) return std::unexpected(out.error());
  return {};
}

base::json::Value EngineHost::Coverage() const { return CoverageAt(base::Now().Unix()); }

base::json::Value EngineHost::CoverageAt(int64_t now) const {
  const int64_t stop = lastResourceStop_.load(), rejection = lastRejection_.load();
  base::json::Value v = base::json::Value::object();
  v["error"] = stop > 0 && now - stop < kCoverageSeconds;
  v["limited"] = rejection > 0 && now - rejection < kCoverageSeconds;
  v["activeWorkers"] = slots_.load();
  v["workerLimit"] = kWorkerSlots;
  v["rejected"] = rejections_.load();
  v["resourceStops"] = resourceKills_.load();
  v["lastRejection"] = rejection;
  return v;
}

base::json::Value Coverage(const EngineHost* host) {
  if (host) return host->Coverage();
  base::json::Value v = base::json::Value::object();
  v["limited"] = true;
  return v;
}

bool EngineHost::ReleaseIdle() {
  simulation_.Prune(base::Now());
  return slots_.load() == 0;
}

void EngineHost::Close() {
  ahead_->Close();
  std::set<std::shared_ptr<EngineWorker>> snapshot;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    simulation_.clear();
    snapshot = workers_;
  }
  for (const auto& w : snapshot) w->Close();
}

void CoverageMonitor::Check(const EngineHost* host, const diagnostics::Logger& log, base::Time now) {
  if (!host) return;
  const int64_t rejections = host->Rejections(), kills = host->ResourceKills();
  const int64_t new_rejections = rejections - rejections_, new_kills = kills - kills_;
  rejections_ = rejections;
  kills_ = kills;
  if ((new_rejections < 3 && new_kills == 0) || (!last_.IsZero() && now.Sub(last_) < std::chrono::minutes(5))) {
    return;
  }
  diagnostics::Values values;
  values.count = new_rejections;
  values.errors = new_kills;
  log.Record("decoy.throttled", values);
  last_ = now;
}

}  // namespace core
