// vellastone-dashboard, the user's front end: serves the web UI on loopback (and, when enabled,
// over HTTPS on the home network), relays it to the service and starts the service.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "appinstall/appinstall.h"
#include "appupdate/bootstrap.h"
#include "base/file.h"
#include "base/flags.h"
#include "core/config/helpers.h"
#include "base/process.h"
#include "base/strings.h"
#include "dashboard/dashboard.h"
#include "dashboard/startup.h"
#include "desktop/desktop.h"
#include "desktop/endpoint.h"
#include "headless/headless.h"

namespace {

bool Set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

bool MarkerPresent(const std::string& path) { return base::Exists(path); }

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

bool RegularExecutable(const std::string& path) {
  auto st = base::Stat(path);
  return st && S_ISREG(st->st_mode) && (st->st_mode & 0111) != 0;
}

// The supervisor until SIGINT or SIGTERM.
base::Status RunSupervisor(const std::string& data, const std::string& exe) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::stop_source stop;
  std::thread([set, stop]() mutable {
    int sig = 0;
    sigwait(&set, &sig);
    stop.request_stop();
  }).detach();
  return headless::Supervise(stop.get_token(), data, exe, stdout);
}

base::Result<bool> SetupWithService(const std::string& data, const headless::Options& options, bool implied,
                                    dashboard::Server& server, std::unique_ptr<headless::Terminal> term);

// The terminal setup around the dialogue: starts the service, runs the dialogue, saves the
// options and acts on the choices. True when the background service took over.
base::Result<bool> SetupTerminal(const std::string& data, const headless::Options& options, bool implied) {
  // Before any thread: an interruption at any moment ends the setup, and what it started.
  headless::InterruptWatch watch;
  std::unique_ptr<headless::Terminal> term;
  if (!implied) {
    auto opened = headless::Terminal::New();
    if (!opened) return std::unexpected(opened.error());
    term = std::move(*opened);
  }
  VS_TRY(base::MkdirAll(data, 0700));
  if (base::Exists(base::JoinPath(data, "service.disabled"))) {
    if (implied) return base::Fail("monitoring was explicitly stopped; run --setup to choose whether to resume");
    auto start = term->Yes("The background service was explicitly stopped. Start it for setup", false);
    if (!start) return std::unexpected(start.error());
    if (!*start) return base::Fail("setup cancelled; the service remains stopped");
  }
  std::printf("Connecting to the monitoring service…\n");
  std::fflush(stdout);
  auto server = dashboard::New(data, dashboard::EmbeddedAssets(), false);
  // A setup that cannot go on, or that the user interrupts, leaves no service of its own behind,
  // which nothing would manage.
  watch.Ending([&server] {
    if (const pid_t pid = server->Runtime->StartedPid(); pid > 0) ::kill(pid, SIGINT);
  });
  auto done = server->Runtime->Action("start");
  if (!done) {
    // A service that started but never became ready is ours to end too.
    server->Runtime->StopStarted();
    watch.Ending({});
    return base::Fail(done.error().Message() + "; service log: " + base::JoinPath(data, "service.log"));
  }
  auto taken = SetupWithService(data, options, implied, *server, std::move(term));
  if (!taken) server->Runtime->StopStarted();
  watch.Ending({});
  return taken;
}

// The setup frame once the service answers.
base::Result<bool> SetupWithService(const std::string& data, const headless::Options& options, bool implied,
                                    dashboard::Server& server, std::unique_ptr<headless::Terminal> term) {
  headless::Client client(data);
  if (implied) {
    headless::Status status;
    VS_TRY(client.Get("/api/v1/status", status));
    if (status.config.onboarded) return false;
    auto opened = headless::Terminal::New();
    if (!opened) {
      std::string command = "./vellastone-dashboard";
      if (auto exe = base::ExecutablePath()) command = base::ShellQuote(*exe);
      return base::Fail("first-run setup is required: " + opened.error().Message() + "; connect with ssh -t and run " +
                        command + " --data " + base::ShellQuote(data));
    }
    term = std::move(*opened);
  }
  const headless::Startup startup = headless::InspectStartup();
  const char* ssh = std::getenv("SSH_CONNECTION");
  auto choices = headless::Setup(client, *term, ssh ? ssh : "", startup,
                                 {[&options](const core::Config& cfg) { return options.ValidateCertificate(cfg); }});
  if (!choices) return std::unexpected(choices.error());
  VS_TRY(headless::SaveOptions(data, options));
  if (choices->portInstructions) {
    term->Say("\nStandard decoy ports — administrator setup");
    term->Say("Run these commands in a separate terminal. Keep the foreground helper running.");
    if (auto text = dashboard::PortInstructions(server)) {
      term->SayText(*text);
    } else {
      term->Say("Instructions unavailable: {}. Retry with --port-instructions --data {}.", text.error().Message(),
                base::ShellQuote(data));
    }
  }
  if (!choices->background) {
    term->Say("\nStarting in this terminal. Keep it open; Ctrl-C stops the dashboard. Monitoring remains separate.");
    return false;
  }
  if (choices->boot) {
    std::fflush(stdout);
    if (auto lingered = headless::EnableLinger(STDIN_FILENO, STDOUT_FILENO); !lingered) {
      term->SayText(lingered.error().Message());
      term->Say("The service will run during login. To also start at boot, retry: sudo loginctl enable-linger {}",
                ::getuid());
    }
  }
  std::string launcher = "/opt/vellastone/vellastone-dashboard";
  if (auto st = base::Stat(launcher); !st || !S_ISREG(st->st_mode)) {
    auto exe = base::ExecutablePath();
    if (!exe) return std::unexpected(exe.error());
    launcher = *exe;
    if (launcher.find("/app-updates/releases/") != std::string::npos) {
      const char* original = std::getenv("VELLASTONE_SETUP_LAUNCHER");
      launcher = original ? original : "";
      if (!launcher.starts_with('/') || !RegularExecutable(launcher) ||
          launcher.find("/app-updates/releases/") != std::string::npos) {
        return base::Fail(
            "setup is saved; run --setup from the original portable application folder so the service launcher "
            "survives future updates");
      }
    }
  }
  std::fflush(stdout);
  if (auto installed = headless::InstallService(launcher, data, STDOUT_FILENO); !installed) {
    return base::Fail("setup is saved, but background startup needs attention: " + installed.error().Message());
  }
  term->Say("Service enabled. Status: systemctl --user status {}", headless::kUnitName);
  term->Say("Logs and remote address: journalctl --user -u {} -n 30", headless::kUnitName);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(12);
  while (std::chrono::steady_clock::now() < deadline) {
    if (const std::string live = desktop::ExistingURL(data); !live.empty()) {
      term->Say("Dashboard is responding.");
      if (auto info = headless::ConnectionInfo(term->Out(), data, live, client); !info) {
        term->Say("Read connection details in the service log: {}", info.error().Message());
      }
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return base::Failf(
      "the user service was enabled but the dashboard has not become ready; inspect journalctl --user -u {} "
      "(configuration was retained)",
      headless::kUnitName);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);

  std::string data = core::DataDir();
  int64_t port = 0;
  bool no_browser = false, preview = false, setup = false, headless = false, supervisor = false;
  bool port_instructions = false, migrate_mac = false, prepare_uninstall = false, resolve_profile = false;
  std::string cert, key, open_target, resolve_runtime, update_token, native_update;
  base::FlagSet flags("vellastone-dashboard");
  flags.String("data", &data, "Private application data directory");
  flags.Int("port", &port, "Local dashboard port (0 chooses an available port; remote HTTPS is configured in setup or Settings)");
  flags.Bool("no-browser", &no_browser, "Do not open a browser");
  flags.Bool("preview", &preview, "Developer preview: HTTP on loopback only");
  flags.String("cert", &cert, "Custom certificate path");
  flags.String("key", &key, "Custom certificate key path");
  flags.String("open-target", &open_target, "Open an incident or notifications page");
  flags.String("resolve-runtime", &resolve_runtime, "Resolve a signed runtime component for the native launcher");
  flags.String("update-token", &update_token, "Internal update transaction");
  flags.Bool("setup", &setup, "Linux: interactive terminal onboarding and remote access setup");
  flags.Bool("headless", &headless, "Linux: keep the dashboard available without a browser or idle shutdown");
  flags.Bool("headless-supervisor", &supervisor, "Linux: run the managed headless service");
  flags.Bool("port-instructions", &port_instructions,
             "Linux: print administrator port-helper commands for the saved configuration");
  flags.Bool("migrate-mac-services", &migrate_mac, "Internal native background-service upgrade");
  flags.Bool("prepare-uninstall", &prepare_uninstall, "Internal macOS removal preparation");
  flags.Bool("resolve-profile", &resolve_profile, "Print the selected private profile path without starting services");
  flags.String("native-update", &native_update, "Internal native update coordination");
  flags.ParseOrExit(argc, argv);

  if (resolve_profile) {
    std::printf("%s\n", core::DataDir().c_str());
    return 0;
  }
  const bool mode_flag = setup || headless || supervisor || port_instructions || preview || migrate_mac ||
                         prepare_uninstall || !open_target.empty() || !resolve_runtime.empty() || !update_token.empty();
  const bool implied_headless =
      !mode_flag && (Set("SSH_CONNECTION") || (!Set("DISPLAY") && !Set("WAYLAND_DISPLAY")));

  if (flags.Given("native-update")) return Fail("open the installed Vellastone Mac app to update");
  if (migrate_mac) {
    if (MarkerPresent(base::JoinPath(data, "uninstall.pending")) ||
        MarkerPresent(base::JoinPath(data, "native-update.pending"))) {
      return Fail("Vellastone is being uninstalled");
    }
    auto server = dashboard::New(data, dashboard::EmbeddedAssets(), false);
    if (server->Status()) return Fail(dashboard::AuthorizePorts(data, false).error().Message());
    return Fail(
        "Monitoring must be connected before upgrading background access. Reopen Vellastone and try again");
  }
  if (prepare_uninstall) return Fail("use the Vellastone Mac application to uninstall");

  const bool terminal_mode = setup || headless || implied_headless || supervisor || port_instructions;
  if (terminal_mode) {
    if (::geteuid() == 0 || preview || !open_target.empty() || !resolve_runtime.empty()) {
      return Fail(
          "Terminal setup and headless mode require Linux and a regular user account, without --preview, "
          "--open-target or --resolve-runtime. Do not run the dashboard as root.");
    }
    data = base::AbsPath(data);
  }
  if (supervisor) {
    auto exe = base::ExecutablePath();
    if (!exe) return Fail(exe.error().Message());
    auto done = RunSupervisor(data, *exe);
    if (!done) return Fail(done.error().Message());
    return 0;
  }
  if (!resolve_runtime.empty()) {
    auto path = appupdate::ResolvePortable(data, resolve_runtime, appupdate::OfficialTrust());
    if (!path) return Fail(path.error().Message());
    std::printf("%s\n", path->c_str());
    return 0;
  }
  // The installer restarts the dashboard with the transaction's id; any other start first hands
  // over to the active release, or waits for or recovers an unfinished update.
  const bool update_start = appinstall::ValidToken(data, update_token);
  if (!update_start) {
    if ((setup || implied_headless) && !Set("VELLASTONE_SETUP_LAUNCHER")) {
      if (auto exe = base::ExecutablePath()) ::setenv("VELLASTONE_SETUP_LAUNCHER", exe->c_str(), 1);
    }
    auto handed = appupdate::Bootstrap(data, "vellastone-dashboard");
    if (!handed) return Fail(handed.error().Message());
    if (*handed) return 0;
  }
  if (port_instructions) {
    auto server = dashboard::New(data, dashboard::EmbeddedAssets(), false);
    auto text = dashboard::PortInstructions(*server);
    if (!text) return Fail(text.error().Message());
    std::printf("%s\n", text->c_str());
    return 0;
  }
  if (setup || headless || implied_headless) {
    auto options = headless::LoadOptions(data);
    if (!options) return Fail(options.error().Message());
    if (flags.Given("port")) options->Port = port;
    if (flags.Given("cert")) options->Cert = cert;
    if (flags.Given("key")) options->Key = key;
    if (auto valid = options->Validate(); !valid) return Fail(valid.error().Message());
    port = options->Port;
    cert = options->Cert;
    key = options->Key;
    no_browser = true;
    headless = true;
    if (setup || implied_headless) {
      auto taken = SetupTerminal(data, *options, implied_headless);
      if (!taken) return Fail(taken.error().Message());
      if (*taken) return 0;
    }
    if (!update_start) {
      if (auto saved = headless::SaveOptions(data, *options); !saved) return Fail(saved.error().Message());
    }
    if (const std::string live = desktop::ExistingURL(data); !live.empty()) {
      std::fprintf(stderr,
                   "The dashboard is already running; reusing it. Remote-access changes apply automatically. Local "
                   "port and certificate changes need a dashboard restart.\n");
      headless::Client client(data);
      if (auto info = headless::ConnectionInfo(stdout, data, live, client); !info) {
        std::fprintf(stderr, "%s\n", info.error().Message().c_str());
      }
      return 0;
    }
  }

  if (!open_target.empty()) {
    if (!desktop::ValidTarget(open_target)) return Fail("invalid dashboard destination");
    if (const std::string live = desktop::ExistingURL(data); !live.empty()) {
      dashboard::OpenWindow(data, live + desktop::Fragment(open_target));
      return 0;
    }
  }

  dashboard::RunOptions o;
  o.dir = data;
  o.port = port < 0 || port > 65535 ? -1 : static_cast<int>(port);
  o.noBrowser = no_browser;
  o.preview = preview;
  o.certPath = cert;
  o.keyPath = key;
  o.openTarget = open_target;
  o.headless = headless;
  if (auto run = dashboard::Run(o); !run) return Fail(run.error().Message());
  return 0;
}
