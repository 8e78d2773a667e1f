#include "core/config/validate.h"

#include <cerrno>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/config/shared.h"
#include "httpconfig/httpconfig.h"

namespace core {
namespace {

Module& Mod(Config& cfg, std::string_view id) {
  for (auto& m : cfg.modules) {
    if (m.id == id) return m;
  }
  throw std::runtime_error("no module " + std::string(id));
}

Notification Pushover(std::string token, std::string user, std::string device = "") {
  return {.id = "push", .kind = "pushover", .name = "Phone", .enabled = true, .token = std::move(token),
          .userKey = std::move(user), .device = std::move(device)};
}

void EnableRemote(Config& cfg) {
  cfg.bindAddress = "192.168.1.20";
  cfg.remoteManagement.enabled = true;
  cfg.remoteManagement.allowedSources = {"192.168.1.0/24"};
}

Module GenericTCP(std::string id, int first, int count, bool enabled) {
  Config cfg = DefaultConfig();
  Module m = Mod(cfg, "generic-tcp");
  m.id = std::move(id);
  m.name = m.id;
  m.enabled = enabled;
  m.endpoints.clear();
  for (int i = 0; i < count; ++i) m.endpoints.push_back({"tcp", first + i});
  return m;
}

std::string Text(size_t n, char c = 'x') { return std::string(n, c); }

// A valid rules pack padded with a comment to the given size.
std::string PaddedPack(size_t size) {
  std::string pack(httpconfig::DefaultPackText());
  pack += "\n# ";
  pack.append(size - pack.size() - 1, 'p');
  pack += "\n";
  return pack;
}

constexpr std::string_view kBadPack = "version: 7\nroutes: bad\n";

std::string PackError(std::string_view text) {
  auto pack = httpconfig::Parse(text);
  return pack ? "accepted" : pack.error();
}

struct Row {
  const char* name;
  std::function<void(Config&)> change;
  std::string want;  // empty: the configuration is valid
};

TEST(ValidateConfig, EachRuleRefusesWithItsMessage) {
  const std::string token(30, 'a');
  const Row rows[] = {
      {"default", [](Config&) {}, ""},
      // 1 sharing
      {"sharing profile", [](Config& c) { c.sharing = SharingPreferences{.profile = "everything"}; },
       "choose a valid data sharing profile"},
      {"sharing empty profile reads as minimal",
       [](Config& c) { c.sharing = SharingPreferences{.enabled = true, .fields = {.secretValues = true}}; }, ""},
      {"custom secret values alone",
       [](Config& c) { c.sharing = SharingPreferences{.profile = "custom", .fields = {.secretValues = true}}; },
       "sharing secret values requires summaries or evidence"},
      {"custom secret values with raw evidence",
       [](Config& c) {
         c.sharing = SharingPreferences{.profile = "custom", .fields = {.rawEvidence = true, .secretValues = true}};
       },
       ""},
      {"full ignores stored secret values",
       [](Config& c) { c.sharing = SharingPreferences{.profile = "full", .fields = {.secretValues = true}}; }, ""},
      // 2 secret capture, after sharing
      {"global secret capture", [](Config& c) { c.secretCapture = "keep"; }, "secret capture must be redact or retain"},
      {"sharing before secret capture",
       [](Config& c) {
         c.secretCapture = "keep";
         c.sharing = SharingPreferences{.profile = "x"};
       },
       "choose a valid data sharing profile"},
      {"decoy secret capture", [](Config& c) { Mod(c, "redis").secretCapture = "redacted"; },
       "redis: secret capture must be inherit, redact or retain"},
      {"decoy inherits", [](Config& c) { Mod(c, "redis").secretCapture = "inherit"; }, ""},
      // 3 discovery
      {"discovery interval",
       [](Config& c) { c.discovery = DiscoveryPreferences{.enabled = true, .intervalMinutes = 30, .services = true, .serviceHours = 24}; },
       "choose a discovery interval of 15 minutes, 1 hour, 6 hours or 1 day"},
      {"discovery interval while off", [](Config& c) { c.discovery = DiscoveryPreferences{}; },
       "choose a discovery interval of 15 minutes, 1 hour, 6 hours or 1 day"},
      {"service hours",
       [](Config& c) { c.discovery = DiscoveryPreferences{.intervalMinutes = 1440, .serviceHours = 12}; },
       "choose a service refresh interval of 6, 24 or 72 hours"},
      {"discovery passes", [](Config& c) { c.discovery = DiscoveryPreferences{.intervalMinutes = 15, .serviceHours = 72}; }, ""},
      // 4-7 notification channels
      {"33 channels",
       [](Config& c) {
         for (int i = 0; i < 32; ++i) c.notifications.push_back({.id = fmt::format("hook-{}", i), .kind = "webhook"});
       },
       "at most 32 notification channels are supported"},
      {"empty channel id", [](Config& c) { c.notifications.push_back({.kind = "slack"}); },
       "notification channels need unique valid identifiers"},
      {"channel id with slash", [](Config& c) { c.notifications.push_back({.id = "a/b", .kind = "slack"}); },
       "notification channels need unique valid identifiers"},
      {"channel id of 101 bytes", [](Config& c) { c.notifications.push_back({.id = Text(101), .kind = "slack"}); },
       "notification channels need unique valid identifiers"},
      {"channel id with an escape sequence", [](Config& c) { c.notifications.push_back({.id = "\x1b[2Jhook", .kind = "slack"}); },
       "notification channels need unique valid identifiers"},
      {"channel id with a C1 escape", [](Config& c) { c.notifications.push_back({.id = "hook\xc2\x9b" "2J", .kind = "slack"}); },
       "notification channels need unique valid identifiers"},
      {"channel id with a tab", [](Config& c) { c.notifications.push_back({.id = "ho\tok", .kind = "slack"}); },
       "notification channels need unique valid identifiers"},
      {"duplicate channel id", [](Config& c) { c.notifications.push_back({.id = "local-desktop", .kind = "slack"}); },
       "notification channels need unique valid identifiers"},
      {"channel kind", [](Config& c) { c.notifications.push_back({.id = "sms", .kind = "sms"}); },
       "unsupported notification channel"},
      {"channel name of 100 characters, multi-byte",
       [](Config& c) {
         std::string name;
         for (int i = 0; i < 100; ++i) name += "é";
         c.notifications.push_back({.id = "hook", .kind = "webhook", .name = name});
       },
       ""},
      {"channel name of 101 characters",
       [](Config& c) { c.notifications.push_back({.id = "hook", .kind = "webhook", .name = Text(101)}); },
       "notification channel names are limited to 100 characters on one line"},
      {"channel name of 5,000 characters",
       [](Config& c) { c.notifications.push_back({.id = "hook", .kind = "webhook", .name = Text(5000)}); },
       "notification channel names are limited to 100 characters on one line"},
      {"channel name with a line feed",
       [](Config& c) { c.notifications.push_back({.id = "hook", .kind = "webhook", .name = "Home\nautomation"}); },
       "notification channel names are limited to 100 characters on one line"},
      {"channel name with a C1 line break",
       [](Config& c) { c.notifications.push_back({.id = "hook", .kind = "webhook", .name = "Home\xc2\x85" "automation"}); },
       "notification channel names are limited to 100 characters on one line"},
      {"channel name with an escape sequence",
       [](Config& c) { c.notifications.push_back({.id = "hook", .kind = "webhook", .name = "\x1b[2JHome"}); },
       "notification channel names are limited to 100 characters on one line"},
      {"pushover token", [&](Config& c) { c.notifications.push_back(Pushover("short", token)); },
       "Pushover application token must contain 30 letters or digits"},
      {"pushover user key", [&](Config& c) { c.notifications.push_back(Pushover(token, token + "b")); },
       "Pushover user or group key must contain 30 letters or digits"},
      {"pushover masked values", [](Config& c) { c.notifications.push_back(Pushover("********", "********")); }, ""},
      {"pushover device", [&](Config& c) { c.notifications.push_back(Pushover(token, token, "my phone")); },
       "Pushover device name must be 1–25 letters, digits, underscores or hyphens"},
      {"pushover device of 26", [&](Config& c) { c.notifications.push_back(Pushover(token, token, Text(26))); },
       "Pushover device name must be 1–25 letters, digits, underscores or hyphens"},
      {"channel identifiers before kinds of later channels",
       [](Config& c) {
         c.notifications.push_back({.id = "sms", .kind = "sms"});
         c.notifications.push_back({.id = "", .kind = "slack"});
       },
       "unsupported notification channel"},
      {"second desktop channel", [](Config& c) { c.notifications.push_back({.id = "desk2", .kind = "desktop"}); },
       "only one desktop notification channel is supported"},
      // 8 threshold
      {"threshold", [](Config& c) { c.alertThreshold = "critical"; }, "alert threshold must be info, low, medium or high"},
      {"empty threshold", [](Config& c) { c.alertThreshold = ""; }, ""},
      // 9 interface
      {"interface with line feed", [](Config& c) { c.bindInterface = "eth0\n"; }, "invalid network interface"},
      {"interface of 129 bytes", [](Config& c) { c.bindInterface = Text(129); }, "invalid network interface"},
      // 10 management port
      {"management port 80 while off", [](Config& c) { c.remoteManagement.port = 80; },
       "remote HTTPS port must be between 1024 and 65535"},
      {"management port 65536", [](Config& c) { c.remoteManagement.port = 65536; },
       "remote HTTPS port must be between 1024 and 65535"},
      {"management port used by a decoy",
       [](Config& c) {
         EnableRemote(c);
         c.remoteManagement.port = 8080;
       },
       "remote HTTPS port 8080 is used by the Network camera decoy; choose another port"},
      {"excluded decoys free their port",
       [](Config& c) {
         EnableRemote(c);
         c.remoteManagement.port = 8080;
         Mod(c, "camera").excluded = true;
       },
       "remote HTTPS port 8080 is used by the Camera discovery decoy; choose another port"},
      {"UDP endpoints do not hold the port",
       [](Config& c) {
         EnableRemote(c);
         c.remoteManagement.port = 3702;
       },
       ""},
      {"decoy port while remote management is off", [](Config& c) { c.remoteManagement.port = 8080; }, ""},
      // 11 sources
      {"33 sources",
       [](Config& c) {
         for (int i = 0; i < 33; ++i) c.remoteManagement.allowedSources.push_back(fmt::format("10.0.0.{}", i + 1));
       },
       "remote management supports up to 32 source addresses or ranges"},
      {"enabled without sources",
       [](Config& c) {
         EnableRemote(c);
         c.remoteManagement.allowedSources.clear();
       },
       "add an allowed IP address or network for remote management"},
      {"source range of length 0", [](Config& c) { c.remoteManagement.allowedSources = {"10.0.0.0/0"}; },
       "invalid remote management source \"10.0.0.0/0\": use a specific IP address or network range"},
      {"multicast source", [](Config& c) { c.remoteManagement.allowedSources = {"192.168.1.5", "224.0.0.1"}; },
       "invalid remote management source \"224.0.0.1\": not a unicast address"},
      // 12 loopback, before the schema version
      {"remote management on loopback",
       [](Config& c) {
         EnableRemote(c);
         c.bindAddress = "127.0.0.1";
         c.schemaVersion = 2;
       },
       "select a network interface before enabling remote management"},
      // 13-16
      {"schema version", [](Config& c) { c.schemaVersion = 2; }, "unsupported configuration version"},
      {"unspecified bind address", [](Config& c) { c.bindAddress = "0.0.0.0"; }, "select a specific local address"},
      {"unspecified IPv6 bind address", [](Config& c) { c.bindAddress = "::"; }, "select a specific local address"},
      {"bind host name", [](Config& c) { c.bindAddress = "localhost"; }, "select a specific local address"},
      {"update mode", [](Config& c) { c.updateMode = "weekly"; }, "unknown update preference"},
      {"retention 0", [](Config& c) { c.retentionDays = 0; }, "retention must be 1–365 days and storage 16–16384 MiB"},
      {"retention 366", [](Config& c) { c.retentionDays = 366; }, "retention must be 1–365 days and storage 16–16384 MiB"},
      {"evidence budget 15", [](Config& c) { c.evidenceBudgetMB = 15; },
       "retention must be 1–365 days and storage 16–16384 MiB"},
      {"evidence budget 16385", [](Config& c) { c.evidenceBudgetMB = 16385; },
       "retention must be 1–365 days and storage 16–16384 MiB"},
      // 17, 18
      {"no home network", [](Config& c) { c.allowedNetworks.clear(); }, "select at least one home network"},
      {"33 home networks",
       [](Config& c) {
         c.allowedNetworks.clear();
         for (int i = 0; i < 33; ++i) c.allowedNetworks.push_back(fmt::format("10.{}.0.0/16", i));
       },
       "select at least one home network"},
      {"home network of length 0", [](Config& c) { c.allowedNetworks.push_back("10.0.0.0/0"); },
       "invalid home network: 10.0.0.0/0"},
      {"whole IPv6 space", [](Config& c) { c.allowedNetworks.push_back("::/0"); }, "invalid home network: ::/0"},
      {"home network without length", [](Config& c) { c.allowedNetworks.push_back("192.168.1.0"); },
       "invalid home network: 192.168.1.0"},
      // 19, 20
      {"no decoys", [](Config& c) { c.modules.clear(); }, "the configuration lists no decoys; send it with its modules"},
      {"65 decoys",
       [](Config& c) {
         for (int i = 0; i < 36; ++i) c.modules.push_back(GenericTCP(fmt::format("extra-{}", i), 20000 + i, 1, false));
       },
       "a maximum of 64 decoys is supported"},
      {"module budget 31", [](Config& c) { c.moduleBudgetMB = 31; }, "module storage must be 32–4096 MiB"},
      {"module budget 4097", [](Config& c) { c.moduleBudgetMB = 4097; }, "module storage must be 32–4096 MiB"},
      {"module budget 0", [](Config& c) { c.moduleBudgetMB = 0; }, ""},
      // 21a
      {"decoy id", [](Config& c) { Mod(c, "ssh").id = "SSH"; }, "invalid or duplicate decoy identifier"},
      {"duplicate decoy id", [](Config& c) { Mod(c, "telnet").id = "ssh"; }, "invalid or duplicate decoy identifier"},
      {"decoy id before its engine",
       [](Config& c) {
         Mod(c, "ssh").engine = "";
         Mod(c, "ssh").id = "-ssh";
       },
       "invalid or duplicate decoy identifier"},
      // 21b
      {"routing block",
       [](Config& c) { Mod(c, "telnet").routing = engineipc::Routing{.schemaVersion = 2, .group = "g", .mode = "http", .paths = {"/x"}}; },
       "Telnet: shared-port routing requires schemaVersion 1 and a group name of 1–32 lowercase letters, digits or hyphens"},
      {"routed SSH",
       [](Config& c) { Mod(c, "ssh").routing = engineipc::Routing{.schemaVersion = 1, .group = "g", .mode = "http", .fallback = true}; },
       "SSH transport cannot share a listener"},
      {"routed UDP only",
       [](Config& c) { Mod(c, "snmp").routing = engineipc::Routing{.schemaVersion = 1, .group = "g", .mode = "http", .fallback = true}; },
       "shared routing requires at least one TCP or TLS endpoint"},
      // 21c
      {"passive data on a shared listener", [](Config& c) { Mod(c, "router").passiveData = true; },
       "passive data requires an exclusive listener"},
      {"passive data over TLS", [](Config& c) { Mod(c, "docker-api").passiveData = true; }, "passive data requires plain TCP"},
      // 21d
      {"simulation version 2", [](Config& c) { Mod(c, "redis").simulationVersion = 2; }, "unsupported simulation capability"},
      {"simulation over UDP", [](Config& c) { Mod(c, "ntp").simulationVersion = 1; }, "simulation state requires TCP or TLS"},
      {"simulation beside UDP", [](Config& c) { Mod(c, "apple-remote-desktop").simulationVersion = 1; }, ""},
      {"simulation over SSH", [](Config& c) { Mod(c, "ssh").simulationVersion = 1; }, "simulation state requires TCP or TLS"},
      // 21e-g
      {"limits", [](Config& c) { Mod(c, "redis").limits.maxSessions = 5; },
       "module resource limits are outside the allowed range"},
      {"engine reference", [](Config& c) { Mod(c, "redis").engineRef = "keydb"; }, "unknown bundled engine reference"},
      {"no engine reference", [](Config& c) { Mod(c, "redis").engineRef = ""; }, ""},
      {"empty engine", [](Config& c) { Mod(c, "redis").engine = ""; }, "unsupported engine"},
      {"earlier engine kind", [](Config& c) { Mod(c, "ssh").engine = "ssh"; }, ""},
      {"earlier web engine kind", [](Config& c) { Mod(c, "router").engine = "http"; }, ""},
      {"built-in engine that was never a kind", [](Config& c) { Mod(c, "redis").engine = "redis"; }, "unsupported engine"},
      // 21h, 21i
      {"33 files",
       [](Config& c) {
         for (int i = 0; i < 33; ++i) Mod(c, "ftp").files[fmt::format("f{}", i)] = "x";
       },
       "too many simulated files or commands"},
      {"33 commands",
       [](Config& c) {
         for (int i = 0; i < 33; ++i) Mod(c, "ssh").commands[fmt::format("c{}", i)] = "x";
       },
       "too many simulated files or commands"},
      {"65 persona entries",
       [](Config& c) {
         for (int i = 0; i < 65; ++i) Mod(c, "ssh").persona[fmt::format("k{}", i)] = "v";
       },
       "too many device identity settings"},
      {"persona key of 65 bytes", [](Config& c) { Mod(c, "ssh").persona[Text(65)] = "v"; },
       "device identity setting exceeds limit"},
      {"persona value of 4097 bytes", [](Config& c) { Mod(c, "ssh").persona["hostname"] = Text(4097); },
       "device identity setting exceeds limit"},
      {"persona host name with a NUL", [](Config& c) { Mod(c, "ssh").persona["hostname"] = std::string("nas\0", 4); },
       "Secure shell: use a host name without control characters"},
      {"persona host name with an escape sequence",
       [](Config& c) { Mod(c, "smb").persona["hostname"] = "\x1b]0;owned\x07FILESERVER"; },
       "Windows file sharing: use a host name without control characters"},
      {"persona host name with a C1 escape", [](Config& c) { Mod(c, "ssh").persona["hostname"] = "nas\xc2\x9b" "2J"; },
       "Secure shell: use a host name without control characters"},
      {"persona host name of 253 characters",
       [](Config& c) { Mod(c, "ssh").persona["hostname"] = Text(63) + "." + Text(63) + "." + Text(63) + "." + Text(61); },
       ""},
      {"persona host name of 254 characters",
       [](Config& c) { Mod(c, "ssh").persona["hostname"] = Text(63) + "." + Text(63) + "." + Text(63) + "." + Text(62); },
       "Secure shell: use a host name of up to 253 characters, with up to 63 between dots"},
      {"persona host name with a label of 64 characters",
       [](Config& c) { Mod(c, "ssh").persona["hostname"] = "nas." + Text(64) + ".local"; },
       "Secure shell: use a host name of up to 253 characters, with up to 63 between dots"},
      {"persona banner on lines of its own",
       [](Config& c) { Mod(c, "ssh").persona["banner"] = "Welcome\r\n\tHome\r\n"; }, ""},
      {"persona response and retained message on lines of their own",
       [](Config& c) {
         Mod(c, "generic-tcp").persona["response"] = "OK\r\n\tready\r\n";
         Mod(c, "mqtt").persona["statusValue"] = "{\n\t\"online\": true\n}";
       },
       ""},
      {"persona banner with an escape sequence",
       [](Config& c) { Mod(c, "generic-tcp").persona["banner"] = "Welcome\r\n\x1b[2J"; },
       "Custom TCP: use a \"banner\" value without control characters"},
      {"persona response with a C1 escape", [](Config& c) { Mod(c, "generic-tcp").persona["response"] = "OK\xc2\x9b" "2J"; },
       "Custom TCP: use a \"response\" value without control characters"},
      {"persona value with an OSC sequence",
       [](Config& c) { Mod(c, "snmp").persona["contact"] = "\x1b]0;owned\x07" "Administrator"; },
       "Network device management: use a \"contact\" value without control characters"},
      {"persona value of one line with a line break",
       [](Config& c) { Mod(c, "snmp").persona["location"] = "Home\nnetwork"; },
       "Network device management: use a \"location\" value without control characters"},
      {"persona value of one line with a tab", [](Config& c) { Mod(c, "afp").persona["volumeName"] = "Sha\tred"; },
       "Apple file sharing: use a \"volumeName\" value without control characters"},
      // 21j-m
      {"default HTTP rules", [](Config& c) { Mod(c, "camera").httpRules = std::string(kBadPack); },
       "Network camera default HTTP rules: " + PackError(kBadPack)},
      {"valid HTTP rules over the engine budget",
       [](Config& c) {
         Mod(c, "camera").httpRules = PaddedPack(24000);
         for (int i = 0; i < 3; ++i) Mod(c, "camera").persona[fmt::format("k{}", i)] = Text(4000);
       },
       "engine configuration exceeds 32 KiB"},
      {"persona over the engine budget",
       [](Config& c) {
         for (int i = 0; i < 9; ++i) Mod(c, "ssh").persona[fmt::format("k{}", i)] = Text(4000);
       },
       "engine configuration exceeds 32 KiB"},
      {"routes file", [](Config& c) { Mod(c, "ssh").files["http-routes.yaml"] = std::string(kBadPack); },
       "Secure shell HTTP rules: " + PackError(kBadPack)},
      {"routes file of 24,576 bytes", [](Config& c) { Mod(c, "ssh").files["http-routes.yaml"] = PaddedPack(24576); }, ""},
      {"routes file of 24,577 bytes", [](Config& c) { Mod(c, "ssh").files["http-routes.yaml"] = PaddedPack(24577); },
       "Secure shell HTTP rules: " + PackError(PaddedPack(24577))},
      {"file of 8,193 bytes", [](Config& c) { Mod(c, "ftp").files["readme.txt"] = Text(8193); }, "simulated file exceeds limit"},
      {"file name of 257 bytes", [](Config& c) { Mod(c, "ftp").files[Text(257)] = "x"; }, "simulated file exceeds limit"},
      {"command of 8,193 bytes", [](Config& c) { Mod(c, "ssh").commands["uname"] = Text(8193); },
       "simulated command exceeds limit"},
      {"command name of 257 bytes", [](Config& c) { Mod(c, "ssh").commands[Text(257)] = "x"; },
       "simulated command exceeds limit"},
      // 21n, 21o
      {"enabled decoy without ports", [](Config& c) { Mod(c, "ssh").endpoints.clear(); },
       "enabled decoys require 1–32 listening ports"},
      {"disabled decoy without ports",
       [](Config& c) {
         Mod(c, "ssh").endpoints.clear();
         Mod(c, "ssh").enabled = false;
       },
       ""},
      {"two disabled decoys of 40 ports",
       [](Config& c) {
         c.modules.push_back(GenericTCP("wide-a", 20000, 40, false));
         c.modules.push_back(GenericTCP("wide-b", 21000, 40, false));
         c.modules.back().name = "second";
       },
       "enabled decoys require 1–32 listening ports"},
      {"129 enabled ports",
       [](Config& c) {
         for (int i = 0; i < 4; ++i) c.modules.push_back(GenericTCP(fmt::format("wide-{}", i), 20000 + 100 * i, 30, true));
       },
       "at most 128 enabled listening ports are supported"},
      {"disabled ports do not count",
       [](Config& c) {
         for (int i = 0; i < 4; ++i) c.modules.push_back(GenericTCP(fmt::format("wide-{}", i), 20000 + 100 * i, 30, false));
       },
       ""},
      // 21p, 21q
      {"port 0", [](Config& c) { Mod(c, "ssh").endpoints[0].port = 0; }, "invalid endpoint for Secure shell"},
      {"port 65536", [](Config& c) { Mod(c, "ssh").endpoints[0].port = 65536; }, "invalid endpoint for Secure shell"},
      {"transport", [](Config& c) { Mod(c, "ssh").endpoints[0].transport = "sctp"; }, "invalid endpoint for Secure shell"},
      {"tcp and tls on one port", [](Config& c) { Mod(c, "redis").endpoints = {{"tcp", 8080}, {"tls", 8080}}; },
       "duplicate listening port for Redis cache"},
      {"tcp and udp on one port", [](Config& c) { Mod(c, "snmp").endpoints = {{"tcp", 161}, {"udp", 161}}; }, ""},
      {"generic TCP over TLS", [](Config& c) { Mod(c, "generic-tcp").endpoints = {{"tls", 10000}}; },
       "generic TCP requires TCP listeners"},
      {"generic TCP banner", [](Config& c) { Mod(c, "generic-tcp").persona["banner"] = Text(1025); },
       "TCP banner and response are limited to 1024 bytes each"},
      {"generic TCP response of 1024", [](Config& c) { Mod(c, "generic-tcp").persona["response"] = Text(1024); }, ""},
      // 22 shared listeners
      {"shared limits", [](Config& c) { Mod(c, "jenkins").limits.maxSessions = 2; },
       "shared decoys on port 8080 must use matching resource limits"},
      {"shared limits written out", [](Config& c) { Mod(c, "jenkins").limits.maxSessions = 4; }, ""},
      {"repeated shared path", [](Config& c) { Mod(c, "jenkins").routing->paths[0] = "/onvif/"; },
       "port 8080: shared decoys have an ambiguous or repeated matching rule"},
      {"two fallbacks",
       [](Config& c) {
         Mod(c, "dvr").routing->paths.clear();
         Mod(c, "dvr").routing->fallback = true;
       },
       "port 80: only one fallback decoy is allowed on a shared listener"},
      {"disabled fallback leaves the listener to its members",
       [](Config& c) {
         Mod(c, "router").enabled = false;
         Mod(c, "dvr").routing->fallback = true;
         Mod(c, "dvr").routing->paths.clear();
       },
       ""},
  };
  for (const auto& row : rows) {
    Config cfg = DefaultConfig();
    row.change(cfg);
    const Config before = cfg;
    const auto st = ValidateConfig(cfg);
    if (row.want.empty()) {
      EXPECT_TRUE(st) << row.name << ": " << st.error().Message();
    } else {
      EXPECT_FALSE(st) << row.name;
      if (!st) {
        EXPECT_EQ(st.error().Message(), row.want) << row.name;
      }
    }
    EXPECT_EQ(cfg, before) << row.name;
  }
}

// Values an earlier release stored that the rules on typed text refuse as new input now: sent
// back unchanged they are taken and listed as kept; changed, or under a decoy or channel id the
// stored configuration lacks, they must pass those rules.
TEST(ValidateConfig, StoredValuesAreTakenAsTheyAre) {
  Config stored = DefaultConfig();
  Mod(stored, "ssh").persona["hostname"] = "nas." + Text(64) + ".local";
  Mod(stored, "telnet").persona["hostname"] = Text(254);
  Mod(stored, "adb").persona["hostname"] = "tv\xc2\x85" "box";
  Mod(stored, "snmp").persona["contact"] = "\x1b]0;owned\x07";
  stored.notifications.push_back({.id = "hook\x1b[2J", .kind = "webhook", .name = "Home\tautomation"});
  stored.notifications.push_back({.id = "chat", .kind = "slack", .name = "\x1b[31mPhone"});
  EXPECT_FALSE(ValidateConfig(stored));
  EXPECT_TRUE(ValidateConfig(stored, stored));

  const auto kept = [](const Config& cfg) {
    std::vector<std::string> out;
    for (const KeptValue& k : KeptValues(cfg)) {
      out.push_back((k.moduleId.empty() ? "channel " + k.channelId : "decoy " + k.moduleId) + ": " + k.message);
    }
    return out;
  };
  const std::string after = ", but new ones must follow this rule: ";
  const std::string where = ". Change it in Configure, under Device identity";
  EXPECT_EQ(kept(stored), (std::vector<std::string>{
                              "channel hook\x1b[2J: The channel identifier was kept as an earlier release stored it" +
                                  after + "notification channels need unique valid identifiers. To replace it, add "
                                  "the channel again and remove this one",
                              "channel chat: The channel name was kept as an earlier release stored it" + after +
                                  "notification channel names are limited to 100 characters on one line. Change it "
                                  "in this channel's settings",
                              "decoy ssh: Secure shell: the host name was kept as an earlier release stored it" + after +
                                  "use a host name of up to 253 characters, with up to 63 between dots" + where,
                              "decoy telnet: Telnet: the host name was kept as an earlier release stored it" + after +
                                  "use a host name of up to 253 characters, with up to 63 between dots" + where,
                              "decoy adb: Android TV device: the host name was kept as an earlier release stored it" +
                                  after + "use a host name without control characters" + where,
                              "decoy snmp: Network device management: the \"contact\" value was kept as an earlier "
                              "release stored it" + after + "use a \"contact\" value without control characters" + where,
                          }));
  std::vector<std::string> fields;
  for (const KeptValue& k : KeptValues(stored)) {
    EXPECT_NE(k.message.find(k.rule), std::string::npos) << k.message;
    fields.push_back(k.field);
  }
  EXPECT_EQ(fields, (std::vector<std::string>{"id", "name", "hostname", "hostname", "hostname", "contact"}));
  EXPECT_TRUE(kept(DefaultConfig()).empty());

  const Row rows[] = {
      {"another change beside them", [](Config& c) { Mod(c, "snmp").persona["location"] = "Attic"; }, ""},
      {"a host name fixed", [](Config& c) { Mod(c, "ssh").persona["hostname"] = "nas.local"; }, ""},
      {"a host name changed, still too long", [](Config& c) { Mod(c, "ssh").persona["hostname"] = "nas." + Text(65); },
       "Secure shell: use a host name of up to 253 characters, with up to 63 between dots"},
      {"a host name changed, still with a C1 control",
       [](Config& c) { Mod(c, "adb").persona["hostname"] = "tv\xc2\x9b" "box"; },
       "Android TV device: use a host name without control characters"},
      {"a persona value changed", [](Config& c) { Mod(c, "snmp").persona["contact"] = "\x1b]0;again\x07"; },
       "Network device management: use a \"contact\" value without control characters"},
      {"a stored value under another key", [](Config& c) { Mod(c, "snmp").persona["location"] = "\x1b]0;owned\x07"; },
       "Network device management: use a \"location\" value without control characters"},
      {"a channel renamed", [](Config& c) { c.notifications.back().name = "\x1b[32mPhone"; },
       "notification channel names are limited to 100 characters on one line"},
      {"a stored channel under a new id",
       [](Config& c) {
         c.notifications.push_back(c.notifications.back());
         c.notifications.back().id = "chat\xc2\x9b";
       },
       "notification channels need unique valid identifiers"},
      {"a stored host name on a new decoy",
       [](Config& c) {
         Module copy = Mod(c, "ssh");
         copy.id = "ssh-copy";
         copy.endpoints = {{"tcp", 2223}};
         c.modules.push_back(copy);
       },
       "Secure shell: use a host name of up to 253 characters, with up to 63 between dots"},
  };
  for (const Row& row : rows) {
    Config cfg = stored;
    row.change(cfg);
    const auto st = ValidateConfig(cfg, stored);
    EXPECT_EQ(st ? "" : st.error().Message(), row.want) << row.name;
  }
  Config fixed = stored;
  Mod(fixed, "ssh").persona["hostname"] = "nas.local";
  fixed.notifications.back().name = "Phone";
  EXPECT_EQ(kept(fixed).size(), 4u);
}

TEST(ValidateConfig, ManagementPrefix) {
  struct Case {
    const char* text;
    const char* want;  // the prefix, or the error
  } cases[] = {
      {" 192.168.1.5/24\t", "192.168.1.0/24"},
      {"::ffff:10.0.0.1", "10.0.0.1/32"},
      {"2001:db8::1", "2001:db8::1/128"},
      {"2001:db8::/32", "2001:db8::/32"},
      {"224.0.0.1", "not a unicast address"},
      {"::", "not a unicast address"},
      {"0.0.0.0/8", "use a specific IP address or network range"},
      {"::ffff:10.0.0.0/104", "use a specific IP address or network range"},
      {"ff02::/16", "use a specific IP address or network range"},
      {"fe80::1%eth0", "use a specific IP address or network range"},
      {"home", "use a specific IP address or network range"},
  };
  for (const auto& c : cases) {
    const auto p = ManagementPrefix(c.text);
    EXPECT_EQ(p ? p->String() : p.error().Message(), c.want) << c.text;
  }
}

TEST(SharedPlans, CatalogGroupsThreeListeners) {
  Config cfg = DefaultConfig();
  auto plans = SharedPlans(cfg);
  std::vector<std::string> keys;
  for (const auto& [key, plan] : plans) {
    std::string members;
    for (const auto& m : plan.modules) members += m.id + " ";
    keys.push_back(key + ": " + members);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"shared/tcp/80/home-web: router dvr ", "shared/tcp/8080/camera-web: camera onvif jenkins ",
                                            "shared/tls/443/home-web: router dvr "}));

  Mod(cfg, "dvr").enabled = false;
  plans = SharedPlans(cfg);
  ASSERT_EQ(plans.at("shared/tcp/80/home-web").blocked.size(), 1u);
  EXPECT_EQ(plans.at("shared/tcp/80/home-web").blocked[0].id, "dvr");

  Mod(cfg, "dvr").enabled = true;
  Mod(cfg, "router").enabled = false;
  plans = SharedPlans(cfg);
  EXPECT_EQ(plans.at("shared/tcp/80/home-web").modules.size(), 1u);
  EXPECT_TRUE(plans.at("shared/tcp/80/home-web").blocked.empty());

  Mod(cfg, "dvr").enabled = false;
  EXPECT_FALSE(SharedPlans(cfg).contains("shared/tcp/80/home-web"));
}

// Another program on TCP 8080 with the catalog's decoys: the three members of the shared
// listener each note it; a decoy whose port another decoy of the configuration claims does not.
TEST(PortConflicts, RecordedOnlyWhenAnotherProgramHoldsThePort) {
  const base::Error in_use = base::Error::Sys("listen tcp 127.0.0.1:8080", EADDRINUSE);
  Config cfg = DefaultConfig();
  conflictTable table;
  for (const char* id : {"camera", "onvif", "jenkins"}) RecordExternalConflict(&table, "tcp", 8080, in_use, cfg, Mod(cfg, id));
  RecordExternalConflict(nullptr, "tcp", 8080, in_use, cfg, Mod(cfg, "camera"));
  RecordExternalConflict(&table, "tcp", 6379, base::Error::Sys("listen", EACCES), cfg, Mod(cfg, "redis"));
  EXPECT_EQ(table, (conflictTable{{"camera", {{"tcp", 8080}}}, {"onvif", {{"tcp", 8080}}}, {"jenkins", {{"tcp", 8080}}}}));

  // mqtt on 6379 beside redis: the same protocol elsewhere in the configuration is the cause.
  Mod(cfg, "mqtt").endpoints = {{"tcp", 6379}};
  RecordExternalConflict(&table, "tcp", 6379, in_use, cfg, Mod(cfg, "redis"));
  EXPECT_FALSE(table.contains("redis"));
  // A UDP endpoint on the same number is another protocol; a disabled decoy claims nothing.
  Mod(cfg, "mqtt").endpoints = {{"udp", 6379}};
  RecordExternalConflict(&table, "tcp", 6379, in_use, cfg, Mod(cfg, "redis"));
  Mod(cfg, "mqtt").endpoints = {{"tcp", 6379}};
  Mod(cfg, "mqtt").enabled = false;
  RecordExternalConflict(&table, "tcp", 6379, in_use, cfg, Mod(cfg, "redis"));
  EXPECT_EQ(table.at("redis"), (std::vector<Endpoint>{{"tcp", 6379}, {"tcp", 6379}}));
  // The same group in another mode is no fellow member.
  Mod(cfg, "jenkins").routing->mode = "prefix";
  conflictTable other;
  RecordExternalConflict(&other, "tcp", 8080, in_use, cfg, Mod(cfg, "camera"));
  EXPECT_TRUE(other.empty());
}

TEST(PortConflicts, DecoysWithEveryEndpointHeldAreTurnedOff) {
  Config cfg = DefaultConfig();
  Mod(cfg, "generic-tcp").endpoints = {{"tcp", 1}, {"udp", 2}, {"tls", 3}, {"tcp", 4}, {"tcp", 5}, {"tcp", 6}};
  const conflictTable table = {
      {"camera", {{"tcp", 8080}}},
      {"jenkins", {{"tcp", 8080}}},
      {"onvif", {{"tcp", 8080}}},  // UDP 3702 is free: keeps running
      {"generic-tcp", {{"tcp", 6}, {"udp", 2}, {"tls", 3}, {"tcp", 4}, {"tcp", 5}, {"tcp", 1}}},
      {"redis", {{"udp", 6379}}},  // its TCP endpoint is not the one held
  };
  Mod(cfg, "jenkins").enabled = false;
  EXPECT_EQ(TurnOffConflictingDecoys(cfg, table), 2);
  EXPECT_FALSE(Mod(cfg, "camera").enabled);
  EXPECT_EQ(Mod(cfg, "camera").autoDisabledReason,
            "Turned off automatically because another service is using TCP 8080. Change the port or stop that "
            "service, then enable this decoy to retry.");
  EXPECT_EQ(Mod(cfg, "generic-tcp").autoDisabledReason,
            "Turned off automatically because another service is using TCP 6, UDP 2, TCP 3, TCP 4 and 2 more. Change "
            "the port or stop that service, then enable this decoy to retry.");
  EXPECT_EQ(Mod(cfg, "jenkins").autoDisabledReason, "") << "already off";
  EXPECT_TRUE(Mod(cfg, "onvif").enabled);
  EXPECT_TRUE(Mod(cfg, "redis").enabled);
}

}  // namespace
}  // namespace core
