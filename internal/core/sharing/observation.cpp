// The policy fingerprint, the texts that may leave the machine and the observation of an event.
#include <algorithm>

#include "base/digest.h"
#include "base/ip.h"
#include "base/strings.h"
#include "core/config/helpers.h"
#include "core/config/redact.h"
#include "core/config/validate.h"
#include "core/network/network.h"
#include "core/sharing/sharing.h"
#include "core/store/alerting.h"

namespace core {
namespace {

namespace json = base::json;

constexpr char kTruncated[] = "\u2026 [truncated]";

// 1 to 100 characters, each an ASCII letter, digit, "-", "." or "_".
bool Safe(std::string_view v) {
  if (v.empty() || v.size() > 100) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// The address in canonical form without a zone, or nullopt.
std::optional<std::string> CanonicalIP(std::string_view text) {
  const size_t zone = text.find('%');
  auto ip = base::IPAddr::Parse(text.substr(0, zone));
  if (!ip) return std::nullopt;
  return ip->String();
}

// The host of "host:port" or "[host]:port" with a port of digits, or nullopt.
std::optional<std::string> DestinationHost(std::string_view dest) {
  std::string_view host, port;
  if (!dest.empty() && dest.front() == '[') {
    const size_t close = dest.find(']');
    if (close == std::string_view::npos || close + 1 >= dest.size() || dest[close + 1] != ':') return std::nullopt;
    host = dest.substr(1, close - 1);
    port = dest.substr(close + 2);
  } else {
    const size_t colon = dest.rfind(':');
    if (colon == std::string_view::npos || dest.substr(0, colon).find(':') != std::string_view::npos) {
      return std::nullopt;
    }
    host = dest.substr(0, colon);
    port = dest.substr(colon + 1);
  }
  if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return CanonicalIP(host);
}

std::string Severity(std::string_view s) {
  if (s == "medium") return "moderate";
  if (s == "info" || s == "low" || s == "moderate" || s == "high") return std::string(s);
  return "low";
}

}  // namespace

SharingPreferences EffectiveSharing(const Config& cfg) {
  SharingPreferences prefs = cfg.sharing.value_or(SharingPreferences{});
  if (prefs.profile.empty()) prefs.profile = "minimal";
  return prefs;
}

bool SharingActive(const SharingPreferences& prefs) { return prefs.enabled && ValidateSharing(prefs).has_value(); }

std::string SharingPolicy(const SharingPreferences& prefs) {
  json::Value v = json::Value::object();
  v["Enabled"] = prefs.enabled;
  v["Fields"] = json::ToValue(EffectiveSharingFields(prefs));
  return base::Sha256Hex(json::Write(v));
}

std::string SharingText(std::string_view text, size_t limit, bool keepSecrets) {
  std::string out = base::ToValidUTF8(keepSecrets ? std::string(text) : Redact(text));
  if (out.size() <= limit) return out;
  out.resize(base::FirstBytes(out, limit).size());
  return out + kTruncated;
}

json::Value SharingObservation(const Event& event, const SharingPreferences& prefs) {
  const SharingFields f = EffectiveSharingFields(prefs);
  json::Value o = json::Value::object();
  const std::string mac = CanonicalMac(event.sourceMac);
  if (!mac.empty() && MacAssignment(mac) == "universal") {
    o["manufacturerPrefix"] = base::ToUpper(mac.substr(0, 8));
  } else {
    o["manufacturerPrefix"] = nullptr;
  }
  if (const int64_t port = DestinationPort(event.destination); port > 0) {
    o["destinationPort"] = port;
  } else {
    o["destinationPort"] = nullptr;
  }
  o["severity"] = Severity(event.severity);
  o["timestamp"] = (event.at.IsZero() ? Now() : event.at).FormatTrimmed();
  if (Safe(event.moduleId)) o["module"] = event.moduleId;
  if (f.context) {
    if (Safe(event.kind)) o["kind"] = event.kind;
    if (Safe(event.detection)) o["detection"] = event.detection;
    o["origin"] = event.origin == "discovery" ? "discovery" : "decoy";
  }
  if (f.sourceIp) {
    if (auto ip = CanonicalIP(event.sourceIp)) o["sourceIp"] = *ip;
  }
  if (f.destinationIp) {
    if (auto ip = DestinationHost(event.destination)) o["destinationIp"] = *ip;
  }
  if (f.fullMac && !mac.empty()) o["sourceMac"] = base::ToUpper(mac);
  if (f.deviceName && !event.deviceName.empty()) o["deviceName"] = SharingText(event.deviceName, 256, false);
  if (f.summary && !event.summary.empty()) o["summary"] = SharingText(event.summary, 2048, f.secretValues);
  if (f.evidence && !event.evidence.empty()) o["evidence"] = SharingText(event.evidence, 8192, f.secretValues);
  if (f.rawEvidence && !event.Raw.empty()) o["rawEvidence"] = SharingText(event.Raw, 8192, f.secretValues);
  return o;
}

std::string SharingEnvelope(std::string_view id, const Event& event, const SharingPreferences& prefs) {
  json::Value v = json::Value::object();
  v["schemaVersion"] = 1;
  v["id"] = std::string(id);
  v["observation"] = SharingObservation(event, prefs);
  return json::Write(v);
}

json::Value SharingPreview(const SharingPreferences& prefs) {
  Event sample;
  sample.sourceIp = "192.0.2.20";
  sample.sourceMac = "00:11:22:33:44:55";
  sample.deviceName = "Example device";
  sample.destination = "192.0.2.10:22";
  sample.moduleId = "ssh";
  sample.kind = "authentication";
  sample.detection = "authentication-attempt";
  sample.summary = "Attempted to sign in to SSH";
  sample.severity = "medium";
  sample.at = base::Time::FromUnix(1767268800);  // 2026-01-01T12:00:00Z
  sample.evidence = "username=admin password=demo-credentials";
  sample.Raw = sample.evidence;
  auto v = json::Parse(SharingEnvelope("000000000000000000000000", sample, prefs));
  return v ? *v : json::Value::object();
}

}  // namespace core
