// The eight-step terminal setup of a headless installation.
#include <algorithm>
#include <charconv>

#include "base/ip.h"
#include "base/net.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/config/validate.h"
#include "headless/headless.h"

namespace headless {
namespace {

namespace json = base::json;

bool Private(const base::IPAddr& a) {
  const uint8_t* b = a.data();
  if (a.Is4()) return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  return (b[0] & 0xfe) == 0xfc;
}

// The status reply's networks that setup may approve.
std::vector<core::Network> SetupNetworks(const Status& status) {
  std::vector<core::Network> out;
  for (const auto& n : status.networks) {
    const auto addr = base::IPAddr::Parse(n.address);
    if (addr && Private(addr->Unmap()) && !addr->IsLoopback() && n.verified && n.fingerprint.starts_with("v2:")) {
      out.push_back(n);
    }
  }
  return out;
}

std::optional<int64_t> Number(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

int64_t EffectivePort(int64_t port) { return port == 0 ? core::kDefaultManagementPort : port; }

base::Status Fetch(API& api, Status& status) {
  status = Status{};
  return api.Get("/api/v1/status", status);
}

}  // namespace

std::string SuggestedSource(const std::string& ssh_connection, const std::string& cidr) {
  std::vector<std::string> fields;
  for (auto piece : base::Split(ssh_connection, ' ')) {
    std::string_view f = base::TrimSpace(piece);
    if (!f.empty()) fields.emplace_back(f);
  }
  if (fields.size() == 4) {
    const auto addr = base::IPAddr::Parse(fields[0]);
    if (addr) {
      const base::IPAddr a = addr->Unmap();
      if (!a.IsLoopback() && !a.IsMulticast() && !a.IsUnspecified() && !a.IsLinkLocalUnicast() &&
          a != base::IPAddr::V4(255, 255, 255, 255)) {
        return a.String();
      }
    }
  }
  return cidr;
}

std::vector<std::string> SplitSources(std::string_view answer) {
  std::vector<std::string> out;
  for (auto piece : base::Split(answer, ',')) {
    std::string s(base::TrimSpace(piece));
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  return out;
}

base::Result<Choices> Setup(API& api, Terminal& term, const std::string& ssh_connection, const Startup& startup,
                            const std::vector<ExtraCheck>& checks) {
  Choices choices;
  Status status;
  VS_TRY(Fetch(api, status));
  const bool rerun = status.config.onboarded;
  term.Say("\nWelcome to Vellastone\n");
  term.Say("Discover devices and open services, and use decoys to detect unwanted activity.");
  term.Say("Press Enter to accept a [default]. Ctrl-C cancels. Review your choices before saving.");
  if (rerun) term.Say("Your history, module choices and notification settings will be kept.");

  // 1. Home network.
  term.Step(1, "Home network");
  term.Say("Choose a private network you own or administer. A network change pauses protection.");
  std::vector<core::Network> candidates = SetupNetworks(status);
  while (candidates.empty()) {
    term.Say("No verified private connection is ready. Check your connection and install iproute2 if missing.");
    term.Say("The gateway must appear in 'ip route' and 'ip neigh' before it can be approved.");
    auto again = term.Yes("Check the network again", true);
    if (!again) return std::unexpected(again.error());
    if (!*again) return base::Fail("setup cancelled; no verified private network was approved");
    VS_TRY(Fetch(api, status));
    candidates = SetupNetworks(status);
  }
  core::Config cfg = status.config;
  size_t suggested = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    term.Say("  {}. {}  {}  (network {}, gateway {})", i + 1, candidates[i].name, candidates[i].address,
             candidates[i].cidr, candidates[i].gateway);
    if (candidates[i].address == cfg.bindAddress && candidates[i].name == cfg.bindInterface) suggested = i;
  }
  size_t chosen_index = 0;
  for (;;) {
    auto answer = term.Ask("Network number", std::to_string(suggested + 1));
    if (!answer) return std::unexpected(answer.error());
    auto n = Number(*answer);
    if (n && *n >= 1 && *n <= static_cast<int64_t>(candidates.size())) {
      chosen_index = static_cast<size_t>(*n - 1);
      break;
    }
    term.Say("Choose one of the listed network numbers.");
  }
  const core::Network chosen = candidates[chosen_index];
  if (!rerun || chosen.address != cfg.bindAddress || chosen.name != cfg.bindInterface ||
      chosen.fingerprint != cfg.networkFingerprint) {
    cfg.allowedNetworks = {chosen.cidr};
  }
  cfg.bindAddress = chosen.address;
  cfg.bindInterface = chosen.name;
  cfg.networkFingerprint = chosen.fingerprint;
  cfg.onboarded = true;
  if (cfg.monitoringPaused) {
    auto resume = term.Yes("Monitoring is paused. Resume it", false);
    if (!resume) return std::unexpected(resume.error());
    cfg.monitoringPaused = !*resume;
  }

  // 2. Discovery and decoys.
  term.Step(2, "Discovery and decoys");
  term.Say("Discovery builds an inventory of your devices and the services they expose.");
  term.Say("Decoys imitate services such as SSH and cameras. Connections are recorded; commands are simulated.");
  const auto decoys = std::count_if(cfg.modules.begin(), cfg.modules.end(),
                                    [](const core::Module& m) { return m.enabled && !m.excluded; });
  term.Say("{} decoys selected. Occupied ports are reported without stopping other services.", decoys);
  if (!rerun) {
    auto keep = term.Yes("Keep the device inventory current in the background", true);
    if (!keep) return std::unexpected(keep.error());
    cfg.discovery = core::DiscoveryPreferences{.enabled = *keep, .intervalMinutes = 60, .services = true,
                                               .serviceHours = 24};
  }
  term.Say("Standard ports below 1024 may need administrator permission for the port helper.");
  term.Say("The app stays unprivileged. Setup can show the commands tailored to this network.");
  auto ports = term.Yes("Show standard-port setup instructions when finished", !rerun);
  if (!ports) return std::unexpected(ports.error());
  choices.portInstructions = *ports;

  // 3. Remote dashboard.
  term.Step(3, "Remote dashboard");
  term.Say("Open the dashboard from another computer using HTTPS and a separate login.");
  auto remote = term.Yes("Enable remote dashboard access", rerun ? cfg.remoteManagement.enabled : true);
  if (!remote) return std::unexpected(remote.error());
  cfg.remoteManagement.enabled = *remote;
  std::optional<Terminal::Login> login;
  struct Wiper {
    std::optional<Terminal::Login>& login;
    ~Wiper() {
      if (login) base::Wipe(login->password);
    }
  } wiper{login};
  std::string remote_address;
  if (!*remote) {
    term.Say("Remote access stays closed. Run --setup again to enable it later.");
  } else {
    term.Say("Use a fixed HTTPS port. The default is {}; it stays the same after restarting.",
             core::kDefaultManagementPort);
    const int64_t current = EffectivePort(cfg.remoteManagement.port);
    for (;;) {
      auto answer = term.Ask("Remote HTTPS port", std::to_string(current));
      if (!answer) return std::unexpected(answer.error());
      auto n = Number(*answer);
      if (!n || *n < 1024 || *n > 65535) {
        term.Say("Choose a port from 1024 to 65535.");
        continue;
      }
      core::Config trial = cfg;
      trial.remoteManagement.port = *n;
      if (auto ok = core::ValidateManagementPort(trial); !ok) {
        term.SayText(ok.error().Message());
        continue;
      }
      if (!rerun || *n != current) cfg.remoteManagement.port = *n;
      break;
    }
    term.Say("Only allowed addresses can connect. The default is your SSH client when available.");
    const std::string fallback = cfg.remoteManagement.allowedSources.empty()
                                     ? SuggestedSource(ssh_connection, chosen.cidr)
                                     : base::Join(cfg.remoteManagement.allowedSources, ", ");
    for (;;) {
      auto answer = term.Ask("Allowed client IPs or CIDRs (comma separated)", fallback);
      if (!answer) return std::unexpected(answer.error());
      cfg.remoteManagement.allowedSources = SplitSources(*answer);
      if (auto ok = core::ValidateConfig(cfg, status.config); !ok) {
        term.SayText(ok.error().Message());
        continue;
      }
      break;
    }
    bool replace = true;
    if (status.accountExists) {
      term.Say("Remote account: {}", status.accountName);
      auto r = term.Yes("Replace the remote login credentials", false);
      if (!r) return std::unexpected(r.error());
      replace = *r;
    }
    if (replace) {
      auto entered = term.Credentials(status.accountName.empty() ? "admin" : status.accountName);
      if (!entered) return std::unexpected(entered.error());
      login = std::move(*entered);
    }
    remote_address = base::JoinHostPort(cfg.bindAddress, EffectivePort(cfg.remoteManagement.port));
    term.Say("Your connection address: https://{}", remote_address);
    term.Say("Certificate trust instructions will appear at launch. No firewall or router rules are changed.");
  }

  // 4. Alerts and privacy.
  term.Step(4, "Alerts and privacy");
  term.Say("Alerts explain which device connected, what it did, and the recommended action.");
  term.Say("Current alert threshold: {}. Change it in Alerts when you open the dashboard.", cfg.alertThreshold);
  if (rerun) {
    term.Say("Existing notification and data-sharing preferences will be retained.");
  } else {
    for (auto& n : cfg.notifications) {
      if (n.kind == "desktop") n.enabled = false;
    }
    term.Say("Desktop notifications are off on this server. Choose email or a messenger in Settings > Notifications.");
    term.Say("History stays here. Recognized secrets are redacted by default.");
    term.Say(
        "Optional Vellastone Cloud sharing improves threat detection. Minimal sharing sends vendor prefix, decoy, "
        "port, severity and time.");
    auto share = term.Yes("Enable minimal sharing with Vellastone Cloud", false);
    if (!share) return std::unexpected(share.error());
    cfg.sharing = core::SharingPreferences{.enabled = *share, .profile = "minimal"};
  }

  // 5. Module updates.
  term.Step(5, "Module updates");
  if (rerun) {
    term.Say("Module updates: {}. Existing exclusions, pins and overrides are retained.", cfg.updateMode);
  } else {
    auto automatic = term.Yes("Automatically update official modules and enable compatible new decoys",
                              cfg.updateMode == "automatic");
    if (!automatic) return std::unexpected(automatic.error());
    cfg.updateMode = *automatic ? "automatic" : "manual";
  }

  // 6. Background startup.
  term.Step(6, "Background startup");
  if (startup.userSession) {
    term.Say("A systemd user service keeps the dashboard available without an open SSH terminal.");
    auto background = term.Yes("Enable the background service", true);
    if (!background) return std::unexpected(background.error());
    choices.background = *background;
    if (choices.background && !startup.linger) {
      term.Say("Starting at boot and continuing after logout also requires permission for this Linux account.");
      if (startup.canEnable) {
        term.Say("After you save, sudo may ask for your Linux password to enable this.");
        auto boot = term.Yes("Allow this account's services to run at boot and after logout", true);
        if (!boot) return std::unexpected(boot.error());
        choices.boot = *boot;
      } else {
        term.Say("An administrator can enable this with: sudo loginctl enable-linger {}", startup.uid);
      }
    }
  } else {
    term.Say("Automatic startup is unavailable: {}", startup.detail);
    term.Say("Vellastone will run in this terminal. Keep it open, or use your own process manager with --headless.");
  }

  // 7. First scan.
  term.Step(7, "First scan");
  bool open = !rerun;
  if (rerun) {
    json::Value onboarding;
    VS_TRY(api.Call("GET", "/api/v1/onboarding", nullptr, &onboarding));
    const std::string state = onboarding.is_object() && onboarding.contains("state") && onboarding["state"].is_string()
                                  ? onboarding["state"].get<std::string>()
                                  : "";
    open = state == "pending" || state == "interrupted";
  }
  bool scan = false;
  if (open && !cfg.monitoringPaused) {
    term.Say("Find devices and open services on {}. This first scan creates no exposure alerts.", chosen.cidr);
    term.Say("It runs in the background; see progress and results in Explore. Decoy interactions still generate alerts.");
    auto s = term.Yes("Start the first discovery scan after saving", true);
    if (!s) return std::unexpected(s.error());
    scan = *s;
  } else if (open) {
    term.Say("Monitoring is paused. The first scan will remain available when you resume.");
  } else {
    term.Say("Your first scan has already been handled. Existing inventory is kept.");
  }
  VS_TRY(core::ValidateConfig(cfg, status.config));
  for (const auto& check : checks) VS_TRY(check(cfg));

  // 8. Review and save.
  term.Step(8, "Review and save");
  term.Say("  Network       {} on {} ({})", cfg.bindAddress, cfg.bindInterface, chosen.cidr);
  term.Say("  Decoys        {} selected; unavailable ports reported individually", decoys);
  if (cfg.remoteManagement.enabled) {
    term.Say("  Dashboard     https://{}", remote_address);
    term.Say("  Login         {}", login ? login->name : status.accountName);
    term.Say("  Allowed       {}", base::Join(cfg.remoteManagement.allowedSources, ", "));
  } else {
    term.Say("  Dashboard     Local access only");
  }
  term.Say("  Cloud sharing {}", cfg.sharing && cfg.sharing->enabled ? cfg.sharing->profile : std::string("Off"));
  term.Say("  Module updates {}", cfg.updateMode);
  term.Say("  Startup       {}", !choices.background                 ? "This terminal"
                                 : startup.linger || choices.boot ? "Background service, including boot and after logout"
                                                                  : "Background service (during login)");
  term.Say("  First scan    {}", scan ? "Background scan; no exposure alerts" : "No new scan");
  auto save = term.Yes("Save and start Vellastone", true);
  if (!save) return std::unexpected(save.error());
  if (!*save) return base::Fail("setup cancelled; no configuration or account changes were saved");

  // Saving.
  if (login) {
    json::Value account = json::Value::object();
    account["username"] = login->name;
    account["password"] = login->password;
    auto saved = api.Call("POST", status.accountExists ? "/api/v1/account/configure" : "/api/v1/account/setup",
                          &account, nullptr);
    base::Wipe(account["password"].get_ref<std::string&>());
    if (!saved) return std::unexpected(saved.error());
  }
  const json::Value body = json::ToValue(cfg);
  if (auto saved = api.Call(rerun ? "PUT" : "POST", rerun ? "/api/v1/config" : "/api/v1/onboarding/complete", &body,
                            nullptr);
      !saved) {
    return base::Fail("configuration was not saved: " + saved.error().Message() +
                      "; run --setup again (a newly created account is retained)");
  }
  if (open && !cfg.monitoringPaused) {
    json::Value action = json::Value::object();
    action["action"] = scan ? "scan" : "skip";
    if (auto started = api.Call("POST", "/api/v1/onboarding/discovery", &action, nullptr); !started) {
      return base::Fail("setup saved, but initial discovery needs attention: " + started.error().Message() +
                        "; reopen --setup to retry");
    }
  }
  term.Say("\nSetup saved.");
  if (scan) term.Say("Initial discovery is running in the background. Results and progress are in Explore.");
  return choices;
}

}  // namespace headless
