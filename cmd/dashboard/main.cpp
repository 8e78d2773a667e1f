// vellastone-dashboard, the user's front end: serves the web UI on loopback (and, when enabled,
// over HTTPS on the home network), relays it to the service and starts the service.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "appinstall/appinstall.h"
#include "appupdate/bootstrap.h"
#include "base/file.h"
#include "base/flags.h"
#include "core/config/helpers.h"
#include "dashboard/dashboard.h"
#include "desktop/desktop.h"
#include "desktop/endpoint.h"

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

  if (!native_update.empty()) return Fail("open the installed Vellastone Mac app to update");
  if (migrate_mac) {
    if (MarkerPresent(base::JoinPath(data, "uninstall.pending")) ||
        MarkerPresent(base::JoinPath(data, "native-update.pending"))) {
      return Fail("Vellastone is being uninstalled");
    }
    auto server = dashboard::New(data, dashboard::EmbeddedAssets(), false);
    if (server->Status()) return Fail("Automatic administrator setup is available on macOS");
    return Fail(
        "Monitoring must be connected before upgrading background access. Reopen Vellastone and try again");
  }
  if (prepare_uninstall) return Fail("use the Vellastone Mac application to uninstall");

  if (setup || headless || implied_headless || supervisor || port_instructions) {
    if (::geteuid() == 0 || preview || !open_target.empty() || !resolve_runtime.empty()) {
      return Fail(
          "Terminal setup and headless mode require Linux and a regular user account, without --preview, "
          "--open-target or --resolve-runtime. Do not run the dashboard as root.");
    }
    return Fail("terminal setup and headless mode are not available in this build; run with a desktop session");
  }
  if (!resolve_runtime.empty()) {
    auto path = appupdate::ResolvePortable(data, resolve_runtime, appupdate::OfficialTrust());
    if (!path) return Fail(path.error().Message());
    std::printf("%s\n", path->c_str());
    return 0;
  }
  // The installer restarts the dashboard with the transaction's id; any other start first hands
  // over to the active release, or waits for or recovers an unfinished update.
  if (!appinstall::ValidToken(data, update_token)) {
    auto handed = appupdate::Bootstrap(data, "vellastone-dashboard");
    if (!handed) return Fail(handed.error().Message());
    if (*handed) return 0;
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
  if (auto run = dashboard::Run(o); !run) return Fail(run.error().Message());
  return 0;
}
