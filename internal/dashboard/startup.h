// Two services for the user at this computer: starting the monitoring service at desktop sign-in
// through an XDG autostart entry, and the administrator commands that install the port binding
// helper with a policy for the enabled decoys' ports below 1024.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/config/config.h"
#include "diagnostics/diagnostics.h"

namespace dashboard {

class Server;

// What the autostart route reports.
struct StartupState {
  bool approvalRequired = false;  // never on Linux
  bool supported = true;
  bool enabled = false;
  std::string detail;

  template <class V>
  void Fields(V& v) {
    v("approvalRequired", approvalRequired, base::json::kOmitEmpty);
    v("supported", supported);
    v("enabled", enabled);
    v("detail", detail);
  }
};

// The places that sign-in autostart uses, made afresh for each use.
struct StartupRegistration {
  std::string platform = "linux";
  std::string homeDir;
  std::string configDir;
  std::string executable;  // the service program the entry starts
  std::string dataDir;
  std::string systemEntry = "/etc/xdg/autostart/vellastone-pot.desktop";

  std::string Entry() const;   // autostart/vellastone-pot.desktop under the configuration directory
  std::string Legacy() const;  // the entry of the earlier product name beside it

  StartupState State() const;
  // Writes the entry switched on or off (never removes it) and removes the legacy entry.
  base::Status Set(bool on) const;
};

// The registration of this account for the data directory; service_executable is the program
// beside the running dashboard, used unless the installed one exists.
StartupRegistration NewStartupRegistration(const std::string& data_dir, const std::string& service_executable);

// The autostart entry's text, switched on or off.
std::string StartupEntry(const std::string& executable, const std::string& data_dir, bool on);
// One quoted argument of a desktop entry's Exec line.
std::string DesktopArg(std::string_view arg);

// Moves an entry of the earlier product name over to the current one when the running
// dashboard (own_path) is an installed one; a failure is recorded as "service.action_failed".
void MigrateLegacyStartup(const StartupRegistration& reg, const std::string& own_path,
                          const diagnostics::Logger& log);

// The other platform's managed helper service; never available on Linux.
struct NativePortSetup {
  bool available = false;
  std::string state;
  std::string detail;

  template <class V>
  void Fields(V& v) {
    v("available", available);
    v("state", state);
    v("detail", detail, base::json::kOmitEmpty);
  }
};

struct PortSetup {
  NativePortSetup native;
  std::string commands;            // the administrator's shell commands, one per line
  std::vector<std::string> ports;  // the approved bindings, sorted
  std::string notice;

  template <class V>
  void Fields(V& v) {
    v("native", native);
    v("commands", commands);
    v("ports", ports);
    v("notice", notice);
  }
};

// The bindings below 1024 of the enabled decoys as the service asks the helper for them ("udp "
// in front for UDP), without repeats, sorted by bytes.
std::vector<std::string> StandardPortBindings(const core::Config& cfg);

// The helper policy and the commands that install and start the helper for the dashboard at
// dashboard_exe (the helper and the approved client sit beside it).
base::Result<PortSetup> BindingInstructions(const std::string& data_dir, const std::string& dashboard_exe,
                                            int64_t uid, const std::string& platform, const core::Config& cfg);
// BindingInstructions for the running dashboard, the service's configuration and the real user.
base::Result<PortSetup> BuildPortSetup(Server& server);
// The notice, a blank line and the commands; the service must answer its status.
base::Result<std::string> PortInstructions(Server& server);
// Automatic administrator setup exists on another platform only: always an error here.
base::Status AuthorizePorts(const std::string& data_dir, bool removal);

}  // namespace dashboard
