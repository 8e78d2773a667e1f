#include "core/config/validate.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "core/config/catalog.h"
#include "core/config/shared.h"
#include "engineipc/routing.h"
#include "httpconfig/httpconfig.h"

namespace core {
namespace {

constexpr std::string_view kHTTPRoutesFile = "http-routes.yaml";

bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

bool ASCIIAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

constexpr const char* kChannelIDs = "notification channels need unique valid identifiers";

// An id names the channel in the API's paths and in every delivery record.
bool ValidChannelID(std::string_view id) {
  if (id.empty() || id.size() > 100 || base::HasControl(id)) return false;
  return id.find_first_of("/\\") == std::string_view::npos;
}

// A typed value that breaks a rule on new input: which one (a persona key, or a channel's "id" or
// "name") and the rule.
struct TextFault {
  std::string field;
  std::string rule;
};

// The rules on a channel's typed text, which refuse new input only: stored is the channel of the
// same id in the stored configuration, or null for a new one.
std::optional<TextFault> ChannelTextFault(const Notification& ch, const Notification* stored) {
  if (!stored && !ValidChannelID(ch.id)) return TextFault{"id", kChannelIDs};
  if (stored && stored->name == ch.name) return std::nullopt;
  // A name is shown in lists and messages: bounded, and on one line.
  const auto chars = std::count_if(ch.name.begin(), ch.name.end(), [](char c) { return (c & 0xC0) != 0x80; });
  if (chars > kMaxChannelName || base::HasControl(ch.name)) {
    return TextFault{"name", fmt::format("notification channel names are limited to {} characters on one line", kMaxChannelName)};
  }
  return std::nullopt;
}

base::Status ChannelText(const Notification& ch, const Notification* stored) {
  if (auto fault = ChannelTextFault(ch, stored)) return base::Fail(fault->rule);
  return {};
}

base::Status ValidateChannels(const Config& cfg, const Config& stored) {
  if (cfg.notifications.size() > 32) return base::Fail("at most 32 notification channels are supported");
  std::set<std::string_view> ids;
  for (const auto& ch : cfg.notifications) {
    if (!ids.insert(ch.id).second) return base::Fail(kChannelIDs);
    const auto same = std::ranges::find(stored.notifications, ch.id, &Notification::id);
    VS_TRY(ChannelText(ch, same == stored.notifications.end() ? nullptr : &*same));
    if (!OneOf(ch.kind, {"email", "slack", "desktop", "discord", "webhook", "pushover", "telegram"})) {
      return base::Fail("unsupported notification channel");
    }
    if (ch.kind == "pushover") VS_TRY(ValidatePushover(true, ch));
  }
  const auto desktops = std::count_if(cfg.notifications.begin(), cfg.notifications.end(),
                                      [](const Notification& ch) { return ch.kind == "desktop"; });
  if (desktops > 1) return base::Fail("only one desktop notification channel is supported");
  return {};
}

bool IsLoopbackText(std::string_view address) {
  const auto a = base::IPAddr::Parse(address);
  return a && a->IsLoopback();
}

base::Status ValidateHTTPRules(std::string_view text, std::string_view context) {
  auto pack = httpconfig::Parse(text);
  if (!pack) return base::Failf("{}: {}", context, pack.error());
  return {};
}

// The JSON text of what the engine is given (persona, files with the module's HTTP rules,
// commands) must fit the engine's configuration budget.
bool EngineConfigurationFits(const Module& m) {
  sdk::StringMap files = m.files;
  if (!m.httpRules.empty() && !files.contains(std::string(kHTTPRoutesFile))) {
    files[std::string(kHTTPRoutesFile)] = m.httpRules;
  }
  base::json::Value v = base::json::Value::array();
  v.push_back(base::json::ToValue(m.persona));
  v.push_back(base::json::ToValue(files));
  v.push_back(base::json::ToValue(m.commands));
  return base::json::Write(v).size() <= 32768;
}

// Persona values that go out as a protocol's own text: a greeting, the answer to what a client
// sends, a retained message. They may run over lines as that text does.
bool MultiLinePersonaValue(std::string_view key) { return OneOf(key, {"banner", "response", "statusValue"}); }

// The rules on a decoy's typed text, which refuse new input only: stored is the decoy of the same
// id in the stored configuration, or null for a new one. Each value is shown to the owner again
// and served to clients, many of whom read it on a terminal.
std::optional<TextFault> ModuleTextFault(const Module& m, const Module* stored) {
  const auto kept = [stored](std::string_view key, std::string_view value) {
    return stored && stored->persona.Get(key) == value;
  };
  // The decoys serve their host name in greetings, prompts, certificates and names on the network.
  const std::string_view hostname = m.persona.Get("hostname");
  if (!kept("hostname", hostname)) {
    if (base::HasControl(hostname)) return TextFault{"hostname", "use a host name without control characters"};
    if (hostname.size() > 253 ||
        std::ranges::any_of(base::Split(hostname, '.'), [](const std::string& label) { return label.size() > 63; })) {
      return TextFault{"hostname", "use a host name of up to 253 characters, with up to 63 between dots"};
    }
  }
  for (const auto& [k, v] : m.persona) {
    if (kept(k, v) || !base::HasControl(v, MultiLinePersonaValue(k) ? "\t\n\r" : "")) continue;
    return TextFault{k, fmt::format("use a {} value without control characters", base::Quote(k))};
  }
  return std::nullopt;
}

base::Status ModuleText(const Module& m, const Module* stored) {
  if (auto fault = ModuleTextFault(m, stored)) return base::Failf("{}: {}", m.name, fault->rule);
  return {};
}

// The running count of enabled endpoints spans all decoys.
base::Status ValidateModule(const Module& m, const Module* stored, std::set<std::string_view>& ids,
                            size_t& enabledEndpoints) {
  // a
  if (!engineipc::IsLowerName(m.id) || !ids.insert(m.id).second) {
    return base::Fail("invalid or duplicate decoy identifier");
  }
  // b
  if (m.routing) {
    if (auto st = engineipc::ValidateRouting(*m.routing); !st) {
      return base::Failf("{}: {}", m.name, st.error().Message());
    }
    bool stream = false;
    for (const auto& ep : m.endpoints) {
      if (ep.transport == "ssh") return base::Fail("SSH transport cannot share a listener");
      stream = stream || ep.transport == "tcp" || ep.transport == "tls";
    }
    if (!stream) return base::Fail("shared routing requires at least one TCP or TLS endpoint");
  }
  // c
  if (m.passiveData) {
    if (m.routing) return base::Fail("passive data requires an exclusive listener");
    for (const auto& ep : m.endpoints) {
      if (ep.transport != "tcp") return base::Fail("passive data requires plain TCP");
    }
  }
  // d: the state lives with the TCP and TLS sessions; the datagrams of a UDP endpoint beside them
  // are answered without it.
  if (m.simulationVersion != 0 && m.simulationVersion != 1) return base::Fail("unsupported simulation capability");
  if (m.simulationVersion == 1) {
    bool stream = false;
    for (const auto& ep : m.endpoints) {
      if (ep.transport == "ssh") return base::Fail("simulation state requires TCP or TLS");
      stream = stream || ep.transport == "tcp" || ep.transport == "tls";
    }
    if (!stream) return base::Fail("simulation state requires TCP or TLS");
  }
  // e
  VS_TRY(m.limits.Validate());
  // f
  if (!m.engineRef.empty() && !IsBuiltinEngine(m.engineRef)) return base::Fail("unknown bundled engine reference");
  // g
  if (m.engine != "wasm" && LegacyEngineReplacement(m.engine).empty()) {
    return base::Fail("unsupported engine");
  }
  // h
  if (m.files.size() > 32 || m.commands.size() > 32) return base::Fail("too many simulated files or commands");
  // i
  if (m.persona.size() > 64) return base::Fail("too many device identity settings");
  for (const auto& [k, v] : m.persona) {
    if (k.size() > 64 || v.size() > 4096) return base::Fail("device identity setting exceeds limit");
  }
  VS_TRY(ModuleText(m, stored));
  // j
  if (!m.httpRules.empty()) VS_TRY(ValidateHTTPRules(m.httpRules, m.name + " default HTTP rules"));
  // k
  if (!EngineConfigurationFits(m)) return base::Fail("engine configuration exceeds 32 KiB");
  // l
  for (const auto& [name, content] : m.files) {
    const bool routes = name == kHTTPRoutesFile;
    if (routes) VS_TRY(ValidateHTTPRules(content, m.name + " HTTP rules"));
    if (name.size() > 256 || content.size() > (routes ? 24576u : 8192u)) {
      return base::Fail("simulated file exceeds limit");
    }
  }
  // m
  for (const auto& [name, text] : m.commands) {
    if (name.size() > 256 || text.size() > 8192) return base::Fail("simulated command exceeds limit");
  }
  // n
  if (m.endpoints.size() > 32 || (m.enabled && m.endpoints.empty())) {
    return base::Fail("enabled decoys require 1–32 listening ports");
  }
  // o
  if (m.enabled) {
    enabledEndpoints += m.endpoints.size();
    if (enabledEndpoints > 128) return base::Fail("at most 128 enabled listening ports are supported");
  }
  // p
  for (size_t i = 0; i < m.endpoints.size(); ++i) {
    const auto& ep = m.endpoints[i];
    if (ep.port < 1 || ep.port > 65535 || !OneOf(ep.transport, {"tcp", "udp", "tls", "ssh"})) {
      return base::Failf("invalid endpoint for {}", m.name);
    }
    const bool udp = ep.transport == "udp";
    for (size_t j = 0; j < i; ++j) {
      if (m.endpoints[j].port == ep.port && (m.endpoints[j].transport == "udp") == udp) {
        return base::Failf("duplicate listening port for {}", m.name);
      }
    }
    if (m.engineRef == "generic-tcp" && ep.transport != "tcp") return base::Fail("generic TCP requires TCP listeners");
  }
  // q
  if (m.engineRef == "generic-tcp" && (m.persona.Get("banner").size() > 1024 || m.persona.Get("response").size() > 1024)) {
    return base::Fail("TCP banner and response are limited to 1024 bytes each");
  }
  return {};
}

}  // namespace

bool IsBuiltinEngine(std::string_view name) { return BuiltinEngineTraits(name) != nullptr; }

std::string_view LegacyEngineReplacement(std::string_view engine) {
  static constexpr std::pair<std::string_view, std::string_view> kLegacy[] = {
      {"ssh", "ssh"},       {"telnet", "telnet"}, {"adb", "adb"},   {"http", "router"},
      {"camera", "camera"}, {"onvif", "onvif"},   {"rtsp", "rtsp"},
  };
  const auto it = std::ranges::find(kLegacy, engine, &std::pair<std::string_view, std::string_view>::first);
  return it == std::end(kLegacy) ? std::string_view() : it->second;
}

SharingFields EffectiveSharingFields(const SharingPreferences& prefs) {
  const std::string_view profile = prefs.profile.empty() ? "minimal" : prefs.profile;
  if (profile == "custom") return prefs.fields;
  SharingFields f;
  if (profile == "context" || profile == "full") f.context = true;
  if (profile == "full") {
    f.sourceIp = f.fullMac = f.deviceName = f.destinationIp = true;
    f.summary = f.evidence = f.rawEvidence = true;
  }
  return f;
}

base::Status ValidateSharing(const SharingPreferences& prefs) {
  if (!OneOf(prefs.profile, {"minimal", "context", "full", "custom"})) {
    return base::Fail("choose a valid data sharing profile");
  }
  const SharingFields f = EffectiveSharingFields(prefs);
  if (f.secretValues && !f.summary && !f.evidence && !f.rawEvidence) {
    return base::Fail("sharing secret values requires summaries or evidence");
  }
  return {};
}

base::Status ValidateSecretCapture(const Config& cfg) {
  if (!OneOf(cfg.secretCapture, {"", "redact", "retain"})) return base::Fail("secret capture must be redact or retain");
  for (const auto& m : cfg.modules) {
    if (!OneOf(m.secretCapture, {"", "inherit", "redact", "retain"})) {
      return base::Failf("{}: secret capture must be inherit, redact or retain", m.id);
    }
  }
  return {};
}

base::Status ValidatePushover(bool allowMask, const Notification& ch) {
  const auto key = [allowMask](std::string_view v) {
    if (allowMask && v == kSecretMask) return true;
    return v.size() == 30 && std::all_of(v.begin(), v.end(), ASCIIAlnum);
  };
  if (!key(ch.token)) return base::Fail("Pushover application token must contain 30 letters or digits");
  if (!key(ch.userKey)) return base::Fail("Pushover user or group key must contain 30 letters or digits");
  if (!ch.device.empty()) {
    const bool ok = ch.device.size() <= 25 && std::all_of(ch.device.begin(), ch.device.end(), [](char c) {
                      return ASCIIAlnum(c) || c == '_' || c == '-';
                    });
    if (!ok) return base::Fail("Pushover device name must be 1–25 letters, digits, underscores or hyphens");
  }
  return {};
}

base::Status ValidateDiscovery(const DiscoveryPreferences& prefs) {
  const int64_t interval = prefs.intervalMinutes;
  if (interval != 15 && interval != 60 && interval != 360 && interval != 1440) {
    return base::Fail("choose a discovery interval of 15 minutes, 1 hour, 6 hours or 1 day");
  }
  const int64_t hours = prefs.serviceHours;
  if (hours != 6 && hours != 24 && hours != 72) return base::Fail("choose a service refresh interval of 6, 24 or 72 hours");
  return {};
}

base::Result<base::IPPrefix> ManagementPrefix(std::string_view text) {
  text = base::TrimSpace(text);
  if (auto addr = base::IPAddr::Parse(text)) {
    const base::IPAddr a = addr->Unmap();
    if (a.IsUnspecified() || a.IsMulticast()) return base::Fail("not a unicast address");
    return base::IPPrefix(a, a.BitLen());
  }
  if (auto p = base::IPPrefix::Parse(text)) {
    const base::IPAddr& a = p->Addr();
    if (p->Bits() != 0 && !a.Is4In6() && !a.IsUnspecified() && !a.IsMulticast()) return p->Masked();
  }
  return base::Fail("use a specific IP address or network range");
}

base::Status ValidateRemoteManagement(int64_t, bool enabled, const std::vector<std::string>& sources) {
  if (sources.size() > 32) return base::Fail("remote management supports up to 32 source addresses or ranges");
  if (enabled && sources.empty()) return base::Fail("add an allowed IP address or network for remote management");
  for (const auto& s : sources) {
    if (auto p = ManagementPrefix(s); !p) {
      return base::Failf("invalid remote management source {}: {}", base::Quote(s), p.error().Message());
    }
  }
  return {};
}

base::Status ValidateManagementPort(const Config& cfg) {
  const int64_t port = cfg.remoteManagement.port == 0 ? kDefaultManagementPort : cfg.remoteManagement.port;
  if (port < 1024 || port > 65535) return base::Fail("remote HTTPS port must be between 1024 and 65535");
  if (!cfg.remoteManagement.enabled) return {};
  for (const auto& m : cfg.modules) {
    if (!m.enabled || m.excluded) continue;
    for (const auto& ep : m.endpoints) {
      if (ep.transport != "udp" && ep.port == port) {
        return base::Failf("remote HTTPS port {} is used by the {} decoy; choose another port", port, m.name);
      }
    }
  }
  return {};
}

base::Status ValidateConfig(const Config& cfg) { return ValidateConfig(cfg, Config{}); }

base::Status ValidateConfig(const Config& cfg, const Config& stored) {
  // 1
  SharingPreferences sharing = cfg.sharing.value_or(SharingPreferences{});
  if (sharing.profile.empty()) sharing.profile = "minimal";
  VS_TRY(ValidateSharing(sharing));
  // 2, 3
  VS_TRY(ValidateSecretCapture(cfg));
  VS_TRY(ValidateDiscovery(EffectiveDiscovery(cfg)));
  // 4-7
  VS_TRY(ValidateChannels(cfg, stored));
  // 8
  if (!OneOf(cfg.alertThreshold, {"", "info", "low", "medium", "high"})) {
    return base::Fail("alert threshold must be info, low, medium or high");
  }
  // 9
  if (cfg.bindInterface.size() > 128 ||
      cfg.bindInterface.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return base::Fail("invalid network interface");
  }
  // 10, 11
  VS_TRY(ValidateManagementPort(cfg));
  const auto& rm = cfg.remoteManagement;
  VS_TRY(ValidateRemoteManagement(rm.port, rm.enabled, rm.allowedSources));
  // 12
  if (rm.enabled && IsLoopbackText(cfg.bindAddress)) {
    return base::Fail("select a network interface before enabling remote management");
  }
  // 13
  if (cfg.schemaVersion != 1) return base::Fail("unsupported configuration version");
  // 14
  const auto bind = base::IPAddr::Parse(cfg.bindAddress);
  if (!bind || bind->IsUnspecified()) return base::Fail("select a specific local address");
  // 15
  if (cfg.updateMode != "manual" && cfg.updateMode != "automatic") return base::Fail("unknown update preference");
  // 16
  if (cfg.retentionDays < 1 || cfg.retentionDays > 365 || cfg.evidenceBudgetMB < 16 || cfg.evidenceBudgetMB > 16384) {
    return base::Fail("retention must be 1–365 days and storage 16–16384 MiB");
  }
  // 17, 18
  if (cfg.allowedNetworks.empty() || cfg.allowedNetworks.size() > 32) return base::Fail("select at least one home network");
  for (const auto& n : cfg.allowedNetworks) {
    const auto p = base::IPPrefix::Parse(n);
    if (!p || p->Masked().Bits() == 0) return base::Failf("invalid home network: {}", n);
  }
  // 19. A configuration without its decoys would have every built-in decoy come back enabled at
  // the next start, which appends the catalog's missing ones.
  if (cfg.modules.empty()) return base::Fail("the configuration lists no decoys; send it with its modules");
  if (cfg.modules.size() > 64) return base::Fail("a maximum of 64 decoys is supported");
  // 20
  if (cfg.moduleBudgetMB != 0 && (cfg.moduleBudgetMB < 32 || cfg.moduleBudgetMB > 4096)) {
    return base::Fail("module storage must be 32–4096 MiB");
  }
  // 21
  std::set<std::string_view> ids;
  size_t enabledEndpoints = 0;
  for (const auto& m : cfg.modules) {
    const auto same = std::ranges::find(stored.modules, m.id, &Module::id);
    VS_TRY(ValidateModule(m, same == stored.modules.end() ? nullptr : &*same, ids, enabledEndpoints));
  }
  // 22
  return ValidateSharedGroups(cfg);
}

std::vector<KeptValue> KeptValues(const Config& cfg) {
  std::vector<KeptValue> out;
  for (const Notification& ch : cfg.notifications) {
    if (auto fault = ChannelTextFault(ch, nullptr)) {
      const bool id = fault->field == "id";
      out.push_back({.channelId = ch.id,
                     .field = fault->field,
                     .rule = fault->rule,
                     .message = fmt::format("The channel {} {}, but new ones must follow this rule: {}. {}",
                                            id ? "identifier" : "name", kKeptNotice, fault->rule,
                                            id ? "To replace it, add the channel again and remove this one"
                                               : "Change it in this channel's settings")});
    }
  }
  for (const Module& m : cfg.modules) {
    if (auto fault = ModuleTextFault(m, nullptr)) {
      const std::string what = fault->field == "hostname" ? "host name" : base::Quote(fault->field) + " value";
      out.push_back({.moduleId = m.id,
                     .field = fault->field,
                     .rule = fault->rule,
                     .message = fmt::format("{}: the {} {}, but new ones must follow this rule: {}. Change it in "
                                            "Configure, under Device identity",
                                            m.name, what, kKeptNotice, fault->rule)});
    }
  }
  return out;
}

}  // namespace core
