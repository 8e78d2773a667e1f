// The serving process: owner lock, certificate, listeners, launch endpoint, the first start of the
// service, the browser window, then the housekeeping loop until something ends it.
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>

#include "appupdate/bootstrap.h"
#include "base/file.h"
#include "base/ip.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/enginehost/certificate.h"
#include "dashboard/dashboard.h"
#include "desktop/desktop.h"
#include "desktop/endpoint.h"
#include "instance/instance.h"

namespace dashboard {
namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 5s;
constexpr size_t kMaxPEM = 1 << 20;

base::Result<core::CertificatePair> LoadCertificate(Server& server, const RunOptions& o) {
  if (!o.certPath.empty() || !o.keyPath.empty()) {
    if (o.certPath.empty() || o.keyPath.empty()) return base::Fail("custom HTTPS requires both --cert and --key");
    auto cert = base::ReadFileLimited(o.certPath, kMaxPEM, "certificate file too large");
    if (!cert) return std::unexpected(cert.error());
    auto key = base::ReadFileLimited(o.keyPath, kMaxPEM, "certificate key file too large");
    if (!key) return std::unexpected(key.error());
    return core::ParseCertificatePair(*cert, *key);
  }
  std::vector<std::string> ips = {"127.0.0.1", "::1"};
  const core::Config cfg = server.Config();
  if (base::IPAddr::Parse(cfg.bindAddress)) ips.push_back(cfg.bindAddress);
  for (const core::Network& n : server.networks()) ips.push_back(n.address);
  std::vector<std::string> unique;
  for (const std::string& ip : ips) {
    if (std::find(unique.begin(), unique.end(), ip) == unique.end()) unique.push_back(ip);
  }
  return core::CertificateWithName(o.dir, "dashboard", "", {"localhost"}, unique);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Background automatic starts of the service, one task each; joined before the server goes.
class Starts {
 public:
  explicit Starts(Controller& c) : c_(c) {}
  ~Starts() { Join(); }
  void Begin() {
    std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({done, std::jthread([this, done] {
                        c_.AutoStart();
                        done->store(true);
                      })});
  }
  void Join() { tasks_.clear(); }

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  Controller& c_;
  std::vector<Task> tasks_;
};

// How this data directory's dashboard is started again, as a shell reads it.
std::string StartCommand(const std::string& data_dir) {
  auto exe = base::ExecutablePath();
  return (exe ? base::ShellQuote(*exe) : std::string("vellastone-dashboard")) + " --data " + base::ShellQuote(data_dir);
}

// Why the dashboard ended, as its ending line goes on after the time.
const char* EndingReason(Ending why) {
  switch (why) {
    case Ending::kWindow:
      return " from its window.";
    case Ending::kUpdate:
      return " for an application update; the installer opens it again.";
    case Ending::kInterrupt:
      return ": interrupted (Ctrl-C).";
    case Ending::kTerminate:
      return ": asked to stop (SIGTERM).";
    case Ending::kIdle:
      return " after 5 minutes without use.";
    case Ending::kUninstall:
      return ": Vellastone is being uninstalled.";
  }
  return ".";
}

// What the terminal reads as the dashboard ends: when and why, then, unless the installer or the
// uninstaller takes over, whether monitoring goes on and how to open the dashboard again.
void PrintEnding(std::FILE* out, Ending why, bool monitoring, const std::string& data_dir) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char at[16] = "";
  if (::localtime_r(&now, &local)) std::strftime(at, sizeof at, "%H:%M:%S", &local);
  std::fprintf(out, "Dashboard closed at %s%s\n", at, EndingReason(why));
  if (why != Ending::kUpdate && why != Ending::kUninstall) {
    std::fprintf(out, "%s To open the dashboard again, run: %s\n",
                 monitoring ? "Monitoring continues in the background." : "Monitoring is not running.",
                 StartCommand(data_dir).c_str());
  }
  std::fflush(out);
}

// Remote access is on in every mode of the access record but "local", waiting or failing ones
// included: the HTTPS certificate then serves, or is about to serve, remote browsers.
bool RemoteAccessOn(const AccessInfo& access) { return access.mode != "local"; }

// The access record for a headless dashboard's terminal. As remote access turns on, at the start
// or later, the terminal is first told how to trust the HTTPS certificate that remote browsers
// will meet; while it is off nothing serves that certificate, so the instructions would mislead.
base::Status PrintHeadlessAccess(const RunOptions& o, const std::string& certificate, const AccessInfo* before,
                                 const AccessInfo& now) {
  if (RemoteAccessOn(now) && !(before && RemoteAccessOn(*before))) {
    VS_TRY(WriteCertificateInfo(stdout, o.dir, o.certPath, {certificate}));
  }
  PrintAccess(stdout, now);
  return {};
}

}  // namespace

void PrintAccess(std::FILE* out, const AccessInfo& access) {
  if (!access.remoteUrl.empty()) {
    std::fprintf(out, "Remote dashboard: %s\n", access.remoteUrl.c_str());
  } else if (!access.detail.empty()) {
    std::fprintf(out, "%s\n", access.detail.c_str());
  } else {
    std::fprintf(out, "Remote access is off. Run --setup to configure it.\n");
  }
  std::fflush(out);
}

void OpenWindow(const std::string& data_dir, const std::string& url) {
  std::string target;
  if (const size_t hash = url.find('#'); hash != std::string::npos && desktop::ValidTarget(url.substr(hash + 1))) {
    target = url.substr(hash + 1);
  }
  desktop::OpenLaunchPage(data_dir, target);
}

base::Status Run(const RunOptions& o) {
  VS_TRY(base::MkdirAll(o.dir, 0700));
  auto owner = instance::Lock(base::JoinPath(o.dir, "dashboard-owner.lock"));
  if (!owner) {
    if (desktop::ExistingURL(o.dir).empty()) return std::unexpected(owner.error());
    return base::Fail(owner.error().Message() + "; the dashboard is already running: use its window, or open another with " +
                      StartCommand(o.dir) + " --open-target decoys");
  }

  std::unique_ptr<Server> server = New(o.dir, EmbeddedAssets(), o.preview);
  struct Stopped {
    Server& s;
    ~Stopped() { s.Log.Record("dashboard.stopped"); }
  } stopped{*server};

  server->UpdateArgs = {"--data", o.dir, "--port", std::to_string(o.port)};
  if (o.noBrowser) server->UpdateArgs.push_back("--no-browser");
  if (o.headless) server->UpdateArgs.push_back("--headless");
  if (o.preview) server->UpdateArgs.push_back("--preview");
  if (!o.certPath.empty()) server->UpdateArgs.insert(server->UpdateArgs.end(), {"--cert", o.certPath, "--key", o.keyPath});

  // The periodic update check, until the run ends.
  std::jthread updates([&server](std::stop_token stop) { server->Updates->Run(stop); });

  if (o.headless) server->Runtime->AutoStart();

  auto pair = LoadCertificate(*server, o);
  if (!pair) return std::unexpected(pair.error());
  VS_TRY(server->SetCertificate(*pair));

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::jthread> io_threads;
  for (int i = 0; i < 4; ++i) io_threads.emplace_back([&io] { io.run(); });
  struct StopIO {
    boost::asio::io_context& io;
    std::vector<std::jthread>& threads;
    ~StopIO() {
      io.stop();
      for (auto& t : threads) t.join();
    }
  } stop_io{io, io_threads};

  auto listeners = NewListeners(*server, o.port, *pair, io.get_executor());
  if (!listeners) return std::unexpected(listeners.error().Wrap("dashboard port is unavailable"));
  const int port = (*listeners)->Port();
  server->UpdateArgs[3] = std::to_string(port);
  server->UpdateURL = "http://localhost:" + std::to_string(port) + "/";

  (*listeners)->Refresh(server->Config());

  VS_TRY(server->PublishEndpoint(port));
  struct Unpublish {
    Server& s;
    ~Unpublish() { desktop::RemoveEndpoint(s.Dir, s.InstanceID); }
  } unpublish{*server};

  Starts starts(*server->Runtime);
  starts.Begin();

  const std::string url = "http://localhost:" + std::to_string(port) + "/" + desktop::Fragment(o.openTarget);
  std::printf("%s\n", url.c_str());
  // The address alone is refused without a launch token; the launch page carries it.
  if (!o.headless) {
    std::printf("To sign in, open the launch page in a browser on this computer: %s\n",
                desktop::LaunchURL(o.dir, o.openTarget).c_str());
  }
  std::fflush(stdout);
  AccessInfo noted = server->Access();
  if (o.headless) {
    std::printf("Headless dashboard stays available until stopped. Configure outbound notifications in Settings → "
                "Notifications.\n");
    VS_TRY(PrintHeadlessAccess(o, pair->certificate, nullptr, noted));
  }
  if (!o.noBrowser) OpenWindow(o.dir, url);

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&server](const boost::system::error_code& ec, int sig) {
    if (!ec) server->RequestShutdown(sig == SIGINT ? Ending::kInterrupt : Ending::kTerminate);
  });

  const std::string uninstall = base::JoinPath(o.dir, "uninstall.pending");
  auto next = std::chrono::steady_clock::now() + kTick;
  Ending why = Ending::kIdle;
  for (;;) {
    if (auto asked = server->Shutdown.PopFor(next - std::chrono::steady_clock::now())) {
      why = *asked;
      break;
    }
    if (std::chrono::steady_clock::now() < next) continue;
    next += kTick;
    if (Exists(uninstall)) {
      why = Ending::kUninstall;
      break;
    }
    if (!o.headless && server->Idle()) break;
    server->RenewUsedLaunchToken();
    (*listeners)->Refresh(server->Config());
    if (o.headless) {
      const AccessInfo now = server->Access();
      if (!(now == noted)) {
        if (auto printed = PrintHeadlessAccess(o, pair->certificate, &noted, now); !printed) {
          std::fprintf(stderr, "%s\n", printed.error().Message().c_str());
        }
      }
      noted = now;
      if (!appupdate::Pending(o.dir)) starts.Begin();
    } else if (server->Runtime->RestartWaiting() && !appupdate::Pending(o.dir)) {
      starts.Begin();
    }
    server->Runtime->NoteRunLoss();
  }

  boost::system::error_code ignored;
  signals.cancel(ignored);
  desktop::RemoveEndpoint(server->Dir, server->InstanceID);
  (*listeners)->Close();
  starts.Join();
  updates.request_stop();
  PrintEnding(stdout, why, server->Status().has_value(), o.dir);
  return {};
}

}  // namespace dashboard
