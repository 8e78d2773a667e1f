#include "dashboard/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "appupdate/release.h"
#include "base/file.h"
#include "base/ip.h"
#include "base/net.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/config/helpers.h"
#include "dashboard/dashboard.h"

namespace dashboard {
namespace {

constexpr const char* kInstalledService = "/opt/vellastone/vellastone-pot";
constexpr const char* kEnabledDetail =
    "Starts after you sign in, without opening the dashboard. Monitoring pauses during sleep. Stopping monitoring "
    "stays in effect until you start it again.";
constexpr const char* kUnreadableDetail =
    "Startup registration could not be read. Check this account’s application permissions.";
constexpr const char* kNotice =
    "Only the port-binding helper runs as administrator. Keep this Terminal window open while monitoring. Run these "
    "steps again after restarting the computer or changing the approved network, ports, or app version. The app and "
    "decoys stay unprivileged.";
constexpr const char* kInstallDir = "/usr/local/libexec/vellastone";
constexpr size_t kMaxBindings = 64;
constexpr int64_t kMaxClient = int64_t{1} << 30;

bool Uninstalling(const std::string& data_dir) {
  return base::Exists(base::JoinPath(data_dir, "uninstall.pending")) ||
         base::Exists(base::JoinPath(data_dir, "native-update.pending"));
}

bool RegularFile(const std::string& path) {
  auto st = base::Stat(path);
  return st && S_ISREG(st->st_mode);
}

bool Absolute(std::string_view path) { return path.starts_with('/'); }

}  // namespace

std::string DesktopArg(std::string_view arg) {
  std::string percent;
  for (char c : arg) {
    if (c == '%') percent += '%';
    percent += c;
  }
  std::string escaped;
  for (char c : percent) {
    if (c == '\\' || c == '"' || c == '`' || c == '$') escaped += '\\';
    escaped += c;
  }
  std::string out = "\"";
  for (char c : escaped) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string StartupEntry(const std::string& executable, const std::string& data_dir, bool on) {
  std::string text =
      "[Desktop Entry]\nType=Application\nName=Vellastone background monitoring\nTerminal=false\nNoDisplay=true\n";
  if (on) return text + "Exec=" + DesktopArg(executable) + " --data " + DesktopArg(data_dir) + "\n";
  return text + "Hidden=true\n";
}

StartupRegistration NewStartupRegistration(const std::string& data_dir, const std::string& service_executable) {
  StartupRegistration reg;
  reg.homeDir = core::HomeDir();
  reg.configDir = core::UserConfigDir();
  reg.executable = RegularFile(kInstalledService) ? kInstalledService : service_executable;
  reg.dataDir = data_dir;
  return reg;
}

std::string StartupRegistration::Entry() const { return base::JoinPath(configDir, "autostart/vellastone-pot.desktop"); }

std::string StartupRegistration::Legacy() const {
  return base::JoinPath(configDir, "autostart/orlenquist-pot.desktop");
}

StartupState StartupRegistration::State() const {
  StartupState state;
  bool readable = true;
  for (const std::string& path : {Entry(), Legacy(), systemEntry}) {
    auto text = base::ReadFileLimited(path, 65536, "startup entry is too large");
    if (!text && text.error().Sys() == ENOENT) continue;
    readable = text.has_value();
    state.enabled = text && !text->empty() && text->find("Hidden=true") == std::string::npos;
    break;
  }
  state.detail = readable ? kEnabledDetail : kUnreadableDetail;
  return state;
}

base::Status StartupRegistration::Set(bool on) const {
  if (Uninstalling(dataDir)) return base::Fail("Vellastone is being uninstalled");
  if (!Absolute(homeDir) || !Absolute(configDir)) return base::Fail("The account’s startup folder is unavailable");
  if (on) {
    if (!Absolute(executable) || !Absolute(dataDir) || base::HasControl(executable) || base::HasControl(dataDir)) {
      return base::Fail("Application location cannot be registered for startup");
    }
    if (executable.find("/AppTranslocation/") != std::string::npos || executable.starts_with("/Volumes/")) {
      return base::Fail("Move Vellastone to Applications, reopen it, then enable automatic startup");
    }
    auto st = base::Stat(executable);
    if (!st || !S_ISREG(st->st_mode) || (st->st_mode & 0111) == 0) {
      return base::Fail("Install Vellastone in a permanent location before enabling startup");
    }
  }
  VS_TRY(base::WriteFileAtomic(Entry(), StartupEntry(executable, dataDir, on),
                               {.temp_prefix = ".vellastone-startup-", .mode = 0600, .dir_mode = 0700}));
  if (::unlink(Legacy().c_str()) != 0 && errno != ENOENT) return base::Fail(base::Error::Sys(errno));
  return {};
}

void MigrateLegacyStartup(const StartupRegistration& reg, const std::string& own_path,
                          const diagnostics::Logger& log) {
  if (base::Exists(base::JoinPath(reg.dataDir, "uninstall.pending"))) return;
  if (!own_path.starts_with("/opt/vellastone/") && !own_path.starts_with("/Applications/Vellastone.app/") &&
      !(!reg.homeDir.empty() && own_path.starts_with(reg.homeDir + "/Applications/Vellastone.app/"))) {
    return;
  }
  if (base::Exists(reg.Entry()) || !base::Exists(reg.Legacy())) return;
  if (!reg.Set(true)) log.Record("service.action_failed");
}

std::vector<std::string> StandardPortBindings(const core::Config& cfg) {
  std::vector<std::string> out;
  for (const auto& m : cfg.modules) {
    if (!m.enabled || m.excluded) continue;
    for (const auto& e : m.endpoints) {
      if (e.port < 1 || e.port > 1023) continue;
      const std::string address = base::JoinHostPort(cfg.bindAddress, e.port);
      out.push_back(e.transport == "udp" ? "udp " + address : address);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Result<PortSetup> BindingInstructions(const std::string& data_dir, const std::string& dashboard_exe,
                                            int64_t uid, const std::string& platform, const core::Config& cfg) {
  (void)platform;  // the other platform's helper service is not built here
  const auto bind = base::IPAddr::Parse(cfg.bindAddress);
  const bool approved = cfg.onboarded || (!cfg.bindInterface.empty() && !cfg.networkFingerprint.empty() &&
                                          core::Allowed(cfg.bindAddress, cfg));
  if (!bind || bind->IsUnspecified() || !approved) {
    return base::Fail("Choose and save your home network before configuring standard ports");
  }
  std::vector<std::string> bindings = StandardPortBindings(cfg);
  if (bindings.empty()) return base::Fail("No enabled decoys require ports below 1024");
  if (uid == 0 || bindings.size() > kMaxBindings) {
    return base::Fail("Port setup needs a regular user and at most 64 bindings");
  }
  const std::string dir = base::DirName(dashboard_exe);
  const std::string source_helper = base::JoinPath(dir, "vellastone-bind-helper");
  const std::string client = base::JoinPath(dir, "vellastone-pot");
  const std::string helper = std::string(kInstallDir) + "/helper";
  const std::string policy_path = std::string(kInstallDir) + "/policy.json";
  auto digest = appupdate::HashFile(client, kMaxClient);
  if (!digest) return base::Fail("Open the packaged Vellastone app to authorize standard ports");

  base::json::Value policy = base::json::Value::object();
  policy["uid"] = uid;
  policy["gid"] = static_cast<int64_t>(::getgid());
  policy["socket"] = base::JoinPath(data_dir, "binding.sock");
  policy["addresses"] = bindings;
  policy["clientExecutable"] = client;
  policy["clientSha256"] = digest->sha256;

  const std::vector<std::string> lines = {
      fmt::format("sudo install -d -m 755 {}", base::ShellQuote(kInstallDir)),
      fmt::format("sudo install -o root -m 755 {} {}", base::ShellQuote(source_helper), base::ShellQuote(helper)),
      fmt::format("sudo tee {} >/dev/null <<'VELLASTONE_BINDING_POLICY'", base::ShellQuote(policy_path)),
      base::json::Encode(policy, 2),
      "VELLASTONE_BINDING_POLICY",
      fmt::format("sudo chown root {}", base::ShellQuote(policy_path)),
      fmt::format("sudo chmod 600 {}", base::ShellQuote(policy_path)),
      fmt::format("sudo {} --policy {}", base::ShellQuote(helper), base::ShellQuote(policy_path)),
  };
  PortSetup setup;
  setup.commands = base::Join(lines, "\n");
  setup.ports = std::move(bindings);
  setup.notice = kNotice;
  return setup;
}

base::Result<PortSetup> BuildPortSetup(Server& server) {
  auto exe = base::ExecutablePath();
  if (!exe) return std::unexpected(exe.error());
  return BindingInstructions(server.Dir, *exe, static_cast<int64_t>(::getuid()), "linux", server.Config());
}

base::Result<std::string> PortInstructions(Server& server) {
  if (!server.Status()) return base::Fail("start the monitoring service before requesting port instructions");
  auto setup = BuildPortSetup(server);
  if (!setup) return std::unexpected(setup.error());
  return setup->notice + "\n\n" + setup->commands;
}

base::Status AuthorizePorts(const std::string& data_dir, bool removal) {
  if (!removal && Uninstalling(data_dir)) return base::Fail("Vellastone is being uninstalled");
  return base::Fail("Automatic administrator setup is available on macOS");
}

}  // namespace dashboard
