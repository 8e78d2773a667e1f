// The user configuration of the monitoring service and its records, the built-in default
// configuration, and the configuration's JSON and YAML forms.
//
// JSON and YAML use the same keys, with three differences: the module fields `status`,
// `detail`, `kept` and `autoDisabledReason` and a channel's `detail` are JSON only; a module's `limits`
// is always written in JSON and left out of YAML when empty; and a notification channel's fields
// other than `userKey` and `device` take their names in lower case in YAML (`chatid`) and are
// always written there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/config/yaml.h"
#include "engineipc/codec.h"
#include "engineipc/limits.h"
#include "engineipc/routing.h"
#include "sdk/abi.h"
#include "sdk/wire.h"

namespace core {

// A listening port of a decoy: `transport` "tcp", "udp", "tls" or "ssh", `port` 1-65535.
using Endpoint = sdk::Endpoint;

// One decoy profile.
struct Module {
  std::string autoDisabledReason;  // why the decoy was turned off automatically
  bool passiveData = false;        // the engine opens passive data channels
  int64_t simulationVersion = 0;   // 1: the engine keeps per-attacker simulation state
  std::optional<engineipc::Routing> routing;  // shared-listener routing
  std::string id;                  // ^[a-z][a-z0-9-]{0,63}$
  std::string name;                // display name; names the decoy in messages
  std::string version;             // release of the profile
  std::string category;
  std::string description;
  std::string engineRef;           // name of the built-in engine
  engineipc::Limits limits;        // zero fields mean the defaults
  std::string engine;              // "wasm", or one of the earlier kinds
  std::vector<Endpoint> endpoints;
  bool enabled = false;
  bool excluded = false;           // the user switched the decoy off
  bool pinned = false;             // the user pinned the profile's engine release
  std::string secretCapture;       // "", "inherit", "redact" or "retain"
  std::string status;              // run state shown to the user
  std::string detail;              // explanation of the status
  std::string depth;
  std::string publisher;
  std::string engineFile;          // path of a pinned or custom engine file
  sdk::StringMap files;            // simulated files given to the engine
  std::string httpRules;           // HTTP rules pack (YAML)
  sdk::StringMap commands;         // simulated command outputs
  sdk::StringMap persona;          // device identity settings given to the engine
  // The persona values kept as an earlier release stored them that today's rules on new input
  // refuse: what the owner is told beside each one, by key.
  sdk::StringMap kept;

  template <class V>
  void Fields(V& v) {
    using base::json::kOmitEmpty;
    v("autoDisabledReason", autoDisabledReason, kOmitEmpty | kJSONOnly);
    v("passiveData", passiveData, kOmitEmpty);
    v("simulationVersion", simulationVersion, kOmitEmpty);
    v("routing", routing, kOmitEmpty);
    v("id", id);
    v("name", name);
    v("version", version);
    v("category", category);
    v("description", description);
    v("engineRef", engineRef, kOmitEmpty);
    v("limits", limits, kYAMLOmitEmpty);
    v("engine", engine);
    v("endpoints", endpoints);
    v("enabled", enabled);
    v("excluded", excluded);
    v("pinned", pinned);
    v("secretCapture", secretCapture, kOmitEmpty);
    v("status", status, kJSONOnly);
    v("detail", detail, kJSONOnly);
    v("depth", depth);
    v("publisher", publisher);
    v("engineFile", engineFile, kOmitEmpty);
    v("files", files, kOmitEmpty);
    v("httpRules", httpRules, kOmitEmpty);
    v("commands", commands, kOmitEmpty);
    v("persona", persona);
    v("kept", kept, kOmitEmpty | kJSONOnly);
  }
  bool operator==(const Module&) const = default;
};

// One notification channel; the kinds and the fields each uses belong to the delivery code.
struct Notification {
  std::string id;
  std::string kind;  // "email", "slack", "desktop", "discord", "webhook", "pushover", "telegram"
  std::string name;
  bool enabled = false;
  std::string url;
  std::string token;
  std::string userKey;
  std::string device;
  std::string chatId;
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string password;
  std::string from;
  std::string to;
  std::string detail;  // a notice shown with the channel

  template <class V>
  void Fields(V& v) {
    using base::json::kOmitEmpty;
    constexpr unsigned kChannelField = kOmitEmpty | kYAMLKeepEmpty | kYAMLLowerKey;
    v("id", id);
    v("kind", kind);
    v("name", name);
    v("enabled", enabled);
    v("url", url, kChannelField);
    v("token", token, kChannelField);
    v("userKey", userKey, kOmitEmpty);
    v("device", device, kOmitEmpty);
    v("chatId", chatId, kChannelField);
    v("host", host, kChannelField);
    v("port", port, kChannelField);
    v("username", username, kChannelField);
    v("password", password, kChannelField);
    v("from", from, kChannelField);
    v("to", to, kChannelField);
    v("detail", detail, kOmitEmpty | kJSONOnly);
  }
  bool operator==(const Notification&) const = default;
};

// HTTPS management from other computers.
struct RemoteManagement {
  int64_t port = 0;  // 0 means kDefaultManagementPort
  bool enabled = false;
  std::vector<std::string> allowedSources;  // single addresses or CIDR ranges, at most 32

  template <class V>
  void Fields(V& v) {
    v("port", port, base::json::kOmitEmpty);
    v("enabled", enabled);
    v("allowedSources", allowedSources);
  }
  bool operator==(const RemoteManagement&) const = default;
};

inline constexpr int64_t kDefaultManagementPort = 47843;

// The nine sharing switches, in wire order.
struct SharingFields {
  bool context = false;
  bool sourceIp = false;
  bool fullMac = false;
  bool deviceName = false;
  bool destinationIp = false;
  bool summary = false;
  bool evidence = false;
  bool rawEvidence = false;
  bool secretValues = false;

  template <class V>
  void Fields(V& v) {
    v("context", context);
    v("sourceIp", sourceIp);
    v("fullMac", fullMac);
    v("deviceName", deviceName);
    v("destinationIp", destinationIp);
    v("summary", summary);
    v("evidence", evidence);
    v("rawEvidence", rawEvidence);
    v("secretValues", secretValues);
  }
  bool operator==(const SharingFields&) const = default;
};

// Sharing of observations with the cloud; absent means disabled with profile "minimal".
struct SharingPreferences {
  bool enabled = false;
  std::string profile;  // "minimal", "context", "full" or "custom"; empty reads as "minimal"
  SharingFields fields;

  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("profile", profile);
    v("fields", fields);
  }
  bool operator==(const SharingPreferences&) const = default;
};

// Automatic host discovery; absent means DefaultDiscovery().
struct DiscoveryPreferences {
  bool enabled = false;
  int64_t intervalMinutes = 0;  // 15, 60, 360 or 1440
  bool services = false;
  int64_t serviceHours = 0;  // 6, 24 or 72

  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("intervalMinutes", intervalMinutes);
    v("services", services);
    v("serviceHours", serviceHours);
  }
  bool operator==(const DiscoveryPreferences&) const = default;
};

// The user configuration.
struct Config {
  std::optional<SharingPreferences> sharing;
  std::optional<DiscoveryPreferences> discovery;
  std::string alertThreshold;  // "info", "low", "medium" or "high"; empty counts as "medium"
  int64_t schemaVersion = 0;   // must be 1
  int64_t revision = 0;        // a change is saved only when it carries the stored revision
  bool onboarded = false;
  std::string bindInterface;  // empty: the interface holding bindAddress
  RemoteManagement remoteManagement;
  std::string bindAddress;
  std::vector<std::string> allowedNetworks;  // CIDR texts of the home networks
  std::string networkFingerprint;            // fingerprint of the approved network
  bool monitoringPaused = false;
  bool allowUnfamiliarNetworks = false;
  std::string updateMode;  // "automatic" or "manual"
  std::string repository;  // custom module repository; empty is the default one
  int64_t retentionDays = 0;
  bool rawEvidence = false;
  std::string secretCapture;  // "", "redact" or "retain"
  int64_t moduleBudgetMB = 0;  // 0 means 256
  int64_t evidenceBudgetMB = 0;
  std::vector<Module> modules;
  std::vector<Notification> notifications;

  template <class V>
  void Fields(V& v) {
    using base::json::kOmitEmpty;
    v("sharing", sharing, kOmitEmpty);
    v("discovery", discovery, kOmitEmpty);
    v("alertThreshold", alertThreshold);
    v("schemaVersion", schemaVersion);
    v("revision", revision);
    v("onboarded", onboarded);
    v("bindInterface", bindInterface);
    v("remoteManagement", remoteManagement);
    v("bindAddress", bindAddress);
    v("allowedNetworks", allowedNetworks);
    v("networkFingerprint", networkFingerprint);
    v("monitoringPaused", monitoringPaused);
    v("allowUnfamiliarNetworks", allowUnfamiliarNetworks, kOmitEmpty);
    v("updateMode", updateMode);
    v("repository", repository);
    v("retentionDays", retentionDays);
    v("rawEvidence", rawEvidence);
    v("secretCapture", secretCapture, kOmitEmpty);
    v("moduleBudgetMB", moduleBudgetMB);
    v("evidenceBudgetMB", evidenceBudgetMB);
    v("modules", modules);
    v("notifications", notifications);
  }
  bool operator==(const Config&) const = default;
};

// The discovery preferences that an absent `discovery` stands for: enabled, every 60 minutes,
// services on, every 24 hours.
DiscoveryPreferences DefaultDiscovery();
// The configuration's discovery preferences, or the defaults when it has none.
DiscoveryPreferences EffectiveDiscovery(const Config& cfg);

// The built-in configuration: the module catalog in its order, with the default HTTP rules pack
// on the modules whose engine has that trait (catalog.h), and one desktop channel. A catalog that
// is missing or does not decode is a build defect and stops the program.
Config DefaultConfig();
// The modules of the built-in catalog as decoded from modules.yaml, without HTTP rules.
std::vector<Module> CatalogModules();

// The YAML document of the configuration.
std::string ConfigYAML(const Config& cfg);
// Decodes a YAML configuration strictly: unknown keys are refused.
base::Status DecodeConfigYAML(std::string_view text, Config& out);

}  // namespace core
