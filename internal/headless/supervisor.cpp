// The headless supervisor, the service client and the connection texts.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "appupdate/files.h"
#include "appupdate/release.h"
#include "base/digest.h"
#include "base/file.h"
#include "base/net.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/time.h"
#include "dashboard/dashboard.h"
#include "desktop/endpoint.h"
#include "headless/headless.h"
#include "httpclient/httpclient.h"

namespace headless {
namespace {

using namespace std::chrono_literals;

constexpr auto kStepEvery = 5s;
constexpr auto kQuietAfterTransaction = 60s;
constexpr size_t kMaxReply = 2 << 20;
constexpr size_t kBodyRoom = 4096;  // an account request, its longest escaped name and password included

// A dashboard started by the supervisor; exited turns true once it has been reaped.
struct Started {
  std::atomic<bool> exited{false};
};

bool RecentTransaction(const std::string& data_dir) {
  auto st = base::Stat(base::JoinPath(appupdate::UpdatesDir(data_dir), "transaction.json"));
  if (!st) return false;
  const auto written = std::chrono::system_clock::time_point(std::chrono::seconds(st->st_mtim.tv_sec) +
                                                             std::chrono::nanoseconds(st->st_mtim.tv_nsec));
  return std::chrono::system_clock::now() - written < kQuietAfterTransaction;
}

base::Status SuperviseStep(std::shared_ptr<Started>& child, const std::string& data_dir, const std::string& executable,
                           std::FILE* output) {
  if (child && !child->exited.load()) return {};
  child.reset();
  if (!desktop::ExistingURL(data_dir).empty()) return {};
  if (RecentTransaction(data_dir)) return {};
  std::fflush(output);
  base::SpawnOptions o{.path = executable, .args = {executable, "--headless", "--data", data_dir}};
  o.out = {.mode = base::SpawnOptions::Stdio::kFd, .fd = ::fileno(output)};
  o.err = {.mode = base::SpawnOptions::Stdio::kFd, .fd = ::fileno(output)};
  auto spawned = base::Spawn(o);
  if (!spawned) return std::unexpected(spawned.error());
  child = std::make_shared<Started>();
  // The waiter outlives the supervisor when the dashboard does: dashboards are left running.
  std::thread([process = std::move(*spawned), started = child]() mutable {
    (void)process.Wait();
    started->exited.store(true);
  }).detach();
  return {};
}

}  // namespace

base::Status Supervise(std::stop_token stop, const std::string& data_dir, const std::string& executable,
                       std::FILE* output) {
  VS_TRY(base::MkdirAll(data_dir, 0700));
  auto lock = appupdate::Lock(base::JoinPath(data_dir, "headless-supervisor.lock"));
  if (!lock) return base::Fail("another headless supervisor is already running");
  std::shared_ptr<Started> child;
  std::mutex mu;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    if (auto step = SuperviseStep(child, data_dir, executable, output); !step) {
      std::fprintf(output, "Headless dashboard: %s\n", step.error().Message().c_str());
      std::fflush(output);
    }
    std::unique_lock hold(mu);
    wake.wait_for(hold, stop, kStepEvery, [] { return false; });
  }
  lock->Release();
  return {};
}

Client::Client(const std::string& data_dir) : service_(data_dir, 20s) {}

base::Status Client::Call(std::string_view method, std::string_view path, const base::json::Value* in,
                          base::json::Value* out) {
  dashboard::ServiceRequest req;
  req.method = std::string(method);
  req.target = std::string(path);
  req.headers = {{"Content-Type", "application/json"}};
  if (in) {
    // The body may hold a password: it is written once, into room made for it, and the service
    // client wipes it when the exchange ends.
    req.body.reserve(kBodyRoom);
    base::json::WriteTo(req.body, *in);
  }
  req.timeout = 20s;
  req.limit = kMaxReply;
  auto reply = service_.SendNow(std::move(req));
  if (!reply) return base::Fail("cannot reach the monitoring service: " + reply.error().Message());
  if (reply->truncated) return base::Fail("service response is too large");
  if (reply->status >= 200 && reply->status <= 299) {
    if (!out) return {};
    auto parsed = base::json::Parse(reply->body);
    if (!parsed) return std::unexpected(parsed.error());
    *out = std::move(*parsed);
    return {};
  }
  auto parsed = base::json::Parse(reply->body);
  if (parsed && parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_string() &&
      !(*parsed)["error"].get<std::string>().empty()) {
    return base::Fail((*parsed)["error"].get<std::string>());
  }
  return base::Failf("service returned HTTP {}", reply->status);
}

base::Status ConnectionInfo(std::FILE* out, const std::string& data_dir, const std::string& endpoint_url, API& api) {
  auto options = LoadOptions(data_dir);
  if (!options) return std::unexpected(options.error());
  auto url = httpclient::ParseURL(endpoint_url);
  if (!url || url->port.empty()) return base::Fail("dashboard endpoint is unavailable");
  Status status;
  VS_TRY(api.Get("/api/v1/status", status));
  const core::RemoteManagement& remote = status.config.remoteManagement;
  // Only remote browsers meet the HTTPS certificate: without remote access there is nothing to
  // trust, and the details say that remote access is off.
  if (!remote.enabled) {
    dashboard::PrintAccess(out, dashboard::AccessInfo{.mode = "local"});
    return {};
  }
  const int64_t port = remote.port == 0 ? core::kDefaultManagementPort : remote.port;
  std::fprintf(out, "Configured remote dashboard: https://%s\n",
               base::JoinHostPort(status.config.bindAddress, port).c_str());
  std::fprintf(out,
               "Use the remote login you configured. The approved network, source allowlist and host firewall "
               "still apply.\n");
  const std::string path = options->Cert.empty() ? base::JoinPath(data_dir, "dashboard.crt") : options->Cert;
  auto pem = base::ReadFileLimited(path, 1 << 20, "certificate file is too large");
  if (!pem) return std::unexpected(pem.error());
  const size_t begin = pem->find("-----BEGIN ");
  if (begin == std::string::npos || pem->compare(begin, 27, "-----BEGIN CERTIFICATE-----") != 0) {
    return base::Fail("invalid public HTTPS certificate");
  }
  auto fingerprint = dashboard::CertificateFingerprint(pem->substr(begin));
  if (!fingerprint) return base::Fail("invalid public HTTPS certificate");
  auto endpoint = desktop::ReadLaunchEndpoint(data_dir);
  if (!endpoint) return std::unexpected(endpoint.error());
  if (*fingerprint != endpoint->certificateSha256) {
    return base::Fail(
        "the saved certificate does not match the running dashboard; restart the dashboard, then use the certificate "
        "fingerprint printed in its service log");
  }
  return dashboard::WriteCertificateInfo(out, data_dir, options->Cert, {pem->substr(begin)});
}

}  // namespace headless
