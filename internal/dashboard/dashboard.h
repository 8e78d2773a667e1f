// vellastone-dashboard: the user's front end. One `Server` per process holds the request gate
// that every dashboard listener serves (local or remote, origin, session, CSRF, sign-in throttle,
// launch-token exchange), the dashboard's own /api/ routes, the proxy of every other /api/ path
// to the service socket, and the web UI files. `Listeners` open the loopback HTTP listeners and
// keep the remote HTTPS listener in line with the service's configuration. The `Controller`
// starts, stops, repairs and restarts the service. `Run` is the serving process from the owner
// lock to the end of its housekeeping loop.
#pragma once

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "appupdate/manager.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "base/sync.h"
#include "base/time.h"
#include "core/config/config.h"
#include "core/enginehost/certificate.h"
#include "core/network/network.h"
#include "dashboard/assets.h"
#include "dashboard/client.h"
#include "diagnostics/diagnostics.h"
#include "httpserver/httpserver.h"
#include "support/support.h"

namespace dashboard {

// How the dashboard can be reached.
struct AccessInfo {
  std::string mode;  // "local", "preview", "blocked", "error" or "remote"
  std::string localUrl;
  std::string remoteUrl;
  std::string detail;

  template <class V>
  void Fields(V& v) {
    v("mode", mode);
    v("localUrl", localUrl);
    v("remoteUrl", remoteUrl, base::json::kOmitEmpty);
    v("detail", detail, base::json::kOmitEmpty);
  }
  bool operator==(const AccessInfo&) const = default;
};

// The HTTPS certificate in use.
struct CertificateInfo {
  std::string fingerprint;  // SHA-256 of the leaf's DER form, 64 upper-case hexadecimal digits
  base::Time expires;
  std::vector<std::string> names;  // DNS names, then IP addresses
  std::string platform = "linux";
  bool canOpen = false;

  template <class V>
  void Fields(V& v) {
    v("fingerprint", fingerprint);
    v("expires", expires, base::json::kTrimmedTime);
    v("names", names);
    v("platform", platform);
    v("canOpen", canOpen);
  }
};

// What a monitoring run that this dashboard stopped, or restarted, lost of its recorded events.
struct RunLoss {
  int64_t lost = 0;  // in all: those held at the stop and those lost before it
  int64_t held = 0;  // held in memory for a storage fault, which went with the service
  base::Time started;  // when the run began; the zero time when the service did not say
  base::Time ended;    // when the stop reached it
  std::string action;  // "stop", "restart" or "repair"

  template <class V>
  void Fields(V& v) {
    v("lost", lost);
    v("held", held);
    v("started", started, base::json::kOmitEmpty);
    v("ended", ended);
    v("action", action);
  }
};

// What the runtime routes report about the service.
struct RuntimeState {
  bool running = false;  // the service answered its status
  // service.disabled exists, or a stop from this dashboard could not write it and monitoring has
  // not been started since
  bool stoppedByUser = false;
  std::string detail;
  bool busy = false;
  std::string state;  // "starting", "ready", "incompatible", "stopped", "unresponsive", "unavailable"
  // The newest run that lost events and that a stop, restart or repair from this dashboard
  // ended: kept while the dashboard runs, so that a loss stays in sight after the next start.
  std::optional<RunLoss> lastRunLoss;
  // An older build's service that this dashboard restarts once it no longer holds events that
  // a restart would lose.
  bool restartWaiting = false;

  template <class V>
  void Fields(V& v) {
    v("running", running);
    v("stoppedByUser", stoppedByUser);
    v("detail", detail, base::json::kOmitEmpty);
    v("busy", busy);
    v("state", state);
    v("lastRunLoss", lastRunLoss, base::json::kOmitEmpty);
    v("restartWaiting", restartWaiting, base::json::kOmitEmpty);
  }
};

class Server;

// Why a serving dashboard ends.
enum class Ending {
  kWindow,     // "Close dashboard" in the window (/api/close)
  kUpdate,     // the hand-off to the installer of an application update
  kInterrupt,  // SIGINT: Ctrl-C in its terminal
  kTerminate,  // SIGTERM
  kIdle,       // 300 s without use
  kUninstall,  // uninstall.pending
};

// Starts, stops, repairs and restarts vellastone-pot for the data directory. One action runs at
// a time in a dashboard (others are refused at once) and, through lifecycle.lock, across the
// programs of one data directory.
class Controller {
 public:
  // executable: the service program to start.
  Controller(Server& server, std::string executable);

  RuntimeState State();
  // The service program this controller starts.
  const std::string& Executable() const { return executable_; }
  // Starts the service when it should run and does not answer, or restarts it when it runs an
  // older build; failures land in the state's detail and the diagnostics log. The restart waits
  // while the service holds events for a storage fault, which it would lose. A stop whose marker
  // could not be written holds here too, and the marker is written once it can be.
  void AutoStart();
  // An older build's service waits for AutoStart to restart it.
  bool RestartWaiting();
  // Writes the last run's loss to the diagnostics log once there is room for it; the run loop
  // calls it at every tick.
  void NoteRunLoss();
  // "start", "stop", "repair" or "restart".
  base::Status Action(const std::string& name);
  // Ends the service this controller started, when it still runs, without marking it as stopped
  // by the user: for a dashboard that cannot go on.
  void StopStarted();
  // The process id of the service this controller started, while it runs; 0 otherwise. Safe to
  // call during an action: a start that is creating the process is waited for.
  pid_t StartedPid();

 private:
  struct ChildState;

  base::Status Start();
  // The failure of a start whose service ended without answering, with the reason it printed
  // last, when it failed, and what to do about it.
  std::string CouldNotStart(ChildState& child, const std::string& log_path, int64_t written_from);
  // Repeats on standard error, for the terminal that started this dashboard, what the service
  // that just started wrote to its log about stored values it kept.
  base::Status EchoKeptValues(const std::string& log_path, int64_t written_from);
  // unreached: the stop failed and the service that still runs never received it. unmarked: the
  // stop marker could not be written. loss: what the running service that accepted the stop had
  // lost, with the events it held in memory, unsaved; none when no running service took it.
  base::Status Stop(bool& unreached, bool& unmarked, std::optional<RunLoss>& loss);
  bool ChildRunning();

  Server& s_;
  std::mutex mu_;  // busy_, detail_, unmarkedStop_, runLoss_, lossNoted_ and restartWaiting_
  std::mutex actionMu_;
  std::mutex childMu_;  // held while child_ changes; actions also hold actionMu_
  bool busy_ = false;
  std::string detail_;
  // The last stop, when it could not write its marker (no room for a file): kept in memory,
  // where it needs none, until monitoring is started again or the marker can be written.
  bool unmarkedStop_ = false;
  std::optional<RunLoss> runLoss_;
  bool lossNoted_ = true;  // runLoss_ is in the diagnostics log, or there is none
  bool restartWaiting_ = false;
  std::shared_ptr<ChildState> child_;  // the service this dashboard started last
  const std::string executable_;
};

// The controller of the server, starting vellastone-pot from the running dashboard's directory.
std::unique_ptr<Controller> NewController(Server& server);

// Nothing when this dashboard can work with the service whose status members are given, else
// the text to show.
base::Status RuntimeCompatibility(const base::json::Value& status, const std::string& data_dir);

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The gate, one per listener; every listener shares the server.
  httpserver::Handler Handler();

  // The service's status reply members (2 s); "background service unavailable" for a reply
  // other than 200.
  base::Result<base::json::Value> Status();
  asio::awaitable<base::Result<base::json::Value>> StatusAsync();
  // The configuration in the status reply, or an empty one.
  core::Config Config();
  // A JSON request to the service with a 15 s limit.
  asio::awaitable<base::Result<ServiceReply>> Call(std::string_view method, std::string_view path, std::string body);
  // True after 300 s without a request with a valid session, unless an update task runs.
  bool Idle();
  // Writes the launch endpoint files for http://localhost:<port>/.
  base::Status PublishEndpoint(int port);
  // Renews a launch token that signed a browser in while the endpoint files could not be written
  // (a full disk), now that they can be; the run loop calls it at every tick.
  void RenewUsedLaunchToken();
  AccessInfo Access();
  void SetAccess(const AccessInfo& access);
  // Takes the certificate record and PEM from the pair's first certificate.
  base::Status SetCertificate(const core::CertificatePair& pair);
  std::optional<CertificateInfo> Certificate();

  // Signals the run loop to end; a second signal while one is pending is dropped.
  void RequestShutdown(Ending why) { Shutdown.TryPush(why); }
  // The update manager's hand-off of a staged release: writes the installer transaction, starts
  // the installer and ends the run loop, so that the installer can take over.
  base::Status InstallHandoff(const std::string& release_json);

  diagnostics::Logger Log;
  const std::string InstanceID;
  const std::string Dir;
  const bool Preview;
  ServiceClient Client;
  base::BoundedQueue<Ending> Shutdown{1};
  const AssetTable& Assets;
  std::unique_ptr<Controller> Runtime;
  std::unique_ptr<appupdate::Manager> Updates;
  std::vector<std::string> UpdateArgs;  // set before the listeners serve
  std::string UpdateURL;
  // The host's networks; tests replace it.
  std::function<std::vector<core::Network>()> networks = core::Networks;

 private:
  struct Session {
    std::string CSRF;
    base::Time Expires;
    bool Local = false;
    std::string AccountRevision;
  };
  struct Failures {
    int Count = 0;
    base::Time Until;
  };
  struct Gate;
  friend struct Gate;
  friend std::unique_ptr<Server> New(const std::string&, const AssetTable&, bool);

  Server(const std::string& data_dir, const AssetTable& assets, bool preview);

  // Replaces the launch token with a new one once the endpoint files name it; false, keeping the
  // token that they still name, when they could not be written. Called with mu_ held.
  bool RenewLaunchToken();
  // Makes a session, evicting expired ones and, in a full table, the one that expires first;
  // returns its token and CSRF token.
  std::pair<std::string, std::string> NewSession(bool local, const std::string& account_revision);
  // The local session that the token names, while it is valid, with its expiry renewed as a new
  // session's would be: its token and CSRF token.
  std::optional<std::pair<std::string, std::string>> RenewLocalSession(const std::string& token);
  // Runs blocking work off the listeners' tasks.
  template <class F>
  auto Offload(F fn) -> asio::awaitable<decltype(fn())>;

  std::mutex mu_;
  std::string launchToken_;
  int64_t usedLaunches_ = 0;  // sign-ins with the current launch token, which could not renew it
  std::string endpointURL_;
  std::map<std::string, Session, std::less<>> sessions_;
  std::map<std::string, Failures, std::less<>> failures_;
  // Log previews that a bug report may attach (at most 8), and the report attempts of the last
  // minute; guarded by supportMu_, which is never held across a read or a send.
  struct LogPreview {
    diagnostics::Snapshot logs;
    base::Time expires;
    std::string owner;  // the session token that fetched it
  };
  std::mutex supportMu_;
  std::map<std::string, LogPreview, std::less<>> previews_;
  std::vector<base::Time> reportAttempts_;
  AccessInfo access_;
  std::optional<CertificateInfo> certificate_;
  std::string certificatePEM_;
  std::atomic<int64_t> lastActivity_;
  asio::thread_pool blocking_{4};
};

// The server of a data directory, with its service client, tokens, controller and logger; records
// "dashboard.ready".
std::unique_ptr<Server> New(const std::string& data_dir, const AssetTable& assets, bool preview);

// The loopback listeners and the remote HTTPS listener of one dashboard.
class Listeners {
 public:
  ~Listeners();
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  // Brings the remote listener in line with the configuration and rewrites the access record.
  void Refresh(const core::Config& cfg);
  // Closes the remote binding, then the loopback ones, with their open connections.
  void Close();
  int Port() const { return port_; }

 private:
  struct Binding;
  Listeners(Server& server, const core::CertificatePair& pair, asio::any_io_executor executor);
  base::Status OpenRemote(const std::string& address, int64_t port);

  friend base::Result<std::unique_ptr<Listeners>> NewListeners(Server&, int, const core::CertificatePair&,
                                                              asio::any_io_executor);

  Server& s_;
  asio::any_io_executor executor_;
  int port_ = 0;
  core::CertificatePair pair_;
  std::vector<std::unique_ptr<Binding>> loopback_;
  std::unique_ptr<Binding> remote_;
  std::string remoteKey_;
};

// Opens 127.0.0.1 and ::1 on the port (0: any free one outside the reserved ports), serving on
// the executor, and refreshes once with an empty configuration.
base::Result<std::unique_ptr<Listeners>> NewListeners(Server& server, int port, const core::CertificatePair& pair,
                                                      asio::any_io_executor executor);

// Every port of a decoy endpoint in the built-in and the given configuration, and the remote
// HTTPS port of the given one.
std::vector<int64_t> ReservedPorts(const core::Config& current);

// What the serving process was started with.
struct RunOptions {
  std::string dir;
  int port = 0;
  bool noBrowser = false;
  bool preview = false;
  std::string certPath, keyPath;
  std::string openTarget;
  bool headless = false;
};

// Serves until a signal, a shutdown request, uninstall.pending or, unless headless, 300 s
// without use.
base::Status Run(const RunOptions& options);

// Opens the dashboard through its launch page: the first Chromium-family browser on the search
// path in application mode, else xdg-open. Returns at once; a failed start is silent.
void OpenWindow(const std::string& data_dir, const std::string& url);

// The SHA-256 of the first certificate's DER form in the PEM text, as 64 upper-case hexadecimal
// digits.
base::Result<std::string> CertificateFingerprint(std::string_view pem);

// Prints the certificate path (dashboard.crt in the data directory when cert_path is empty),
// the first certificate's fingerprint and how to trust it.
base::Status WriteCertificateInfo(std::FILE* out, const std::string& data_dir, const std::string& cert_path,
                                  const std::vector<std::string>& chain_pem);

// Prints the remote URL, else the detail, else the hint to configure remote access.
void PrintAccess(std::FILE* out, const AccessInfo& access);

}  // namespace dashboard
