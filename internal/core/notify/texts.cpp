#include <map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/ip.h"
#include "base/strings.h"
#include "core/config/redact.h"
#include "core/notify/notify.h"
#include "core/store/alerting.h"
#include "core/store/store.h"
#include "risk/risk.h"

namespace core {
namespace {

// The incident's severity for a first line: "medium" reads "MODERATE".
std::string SeverityWord(std::string_view severity) {
  return base::ToUpper(severity == "medium" ? std::string_view("moderate") : severity);
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

std::string DiscoveryPortList(size_t n, const Incident& incident) {
  std::vector<std::string> items;
  const auto& ports = incident.exposedPorts;
  for (size_t i = 0; i < ports.size() && i < n; ++i) items.push_back(fmt::format("TCP {}", ports[i]));
  if (ports.size() > n) items.push_back(fmt::format("+{} more", ports.size() - n));
  return Join(items, ", ");
}

std::string IncidentNotificationText(const Incident& incident) {
  const std::string sev = SeverityWord(incident.severity);
  std::string text;
  if (incident.origin == "system") {
    text = "Vellastone · MONITORING\n" + incident.summary + "\nOpen Vellastone to review the coverage gap.";
  } else if (incident.origin == "external") {
    text = fmt::format("Vellastone · {} · INTERNET EXPOSURE\n{}\nPublic target: {}\nObserved by a Vellastone external scanner.",
                       sev, incident.summary, incident.sourceIp);
    if (!incident.exposedPorts.empty()) text += "\nPorts: " + DiscoveryPortList(8, incident);
  } else if (incident.origin == "discovery") {
    text = fmt::format(
        "Vellastone · INFO\n{}\nDevice: {}\nObserved by Vellastone network discovery.\nOpen Vellastone to review the "
        "service details.",
        incident.summary, incident.sourceIp);
    text += "\nPorts: " + DiscoveryPortList(8, incident);
  } else {
    text = fmt::format("Vellastone · {}\n{}\nSource: {}\nDecoy: {}\nOpen Vellastone to review the recorded activity.", sev,
                       incident.summary, incident.sourceIp, IncidentTargetLabel({}, incident));
  }
  if (incident.risk) {
    const bool several = incident.origin == "discovery" && incident.exposedPorts.size() > 1;
    text += fmt::format("\n{}: {} · {} (TCP {} · {})", several ? "Highest service risk" : "Service risk",
                        risk::Label(incident.risk->level), incident.risk->title, incident.risk->port,
                        incident.risk->service);
  }
  text += "\nRecommended action: " + incident.recommendation.title;
  if (!incident.recommendation.steps.empty()) text += "\n" + Join(incident.recommendation.steps, " ");
  if (incident.synthetic) text = "[SAMPLE INCIDENT]\n" + text;
  return Redact(text);
}

desktop::Message DesktopMessage(Store& store, const Config& config, const Delivery& delivery) {
  desktop::Message m{.id = delivery.id,
                     .title = "Vellastone",
                     .body = Redact(delivery.payload),
                     .target = "notifications",
                     .severity = delivery.severity};
  if (delivery.incidentId.starts_with("module-")) {
    m.title = "Vellastone · Decoy update";
    m.target = "decoys";
    return m;
  }
  if (!re2::RE2::FullMatch(delivery.incidentId, desktop::IncidentIDPattern())) return m;
  m.target = "incident/" + delivery.incidentId;
  auto found = store.IncidentHeader(delivery.incidentId);
  if (!found) {
    m.body = "Recorded activity is no longer available. Open Vellastone to review retention settings.";
    return m;
  }
  const Incident& incident = *found;

  if (incident.synthetic) {
    m.title = "Vellastone · Sample incident";
  } else {
    const std::string& s = incident.severity;
    const char* label = s == "high" ? "High" : s == "info" ? "Info" : s == "medium" ? "Moderate" : "Low";
    m.title = fmt::format("Vellastone · {} alert", label);
  }

  std::string source = incident.sourceIp;
  if (auto ip = base::IPAddr::Parse(incident.sourceIp); ip && ip->IsLoopback()) source = "This computer · " + source;
  if (!incident.sourceMac.empty() && !incident.synthetic) {
    const std::string mac = base::ToLower(incident.sourceMac);
    for (const auto& d : store.Devices()) {
      if (base::ToLower(d.mac) != mac) continue;
      const std::string& name = !d.label.empty() ? d.label : !d.name.empty() ? d.name : d.vendor;
      if (!name.empty() && name != incident.sourceIp) source = name + " · " + incident.sourceIp;
      break;
    }
  }
  std::map<std::string, std::string> names;
  for (const auto& mod : config.modules) names[mod.id] = mod.name;
  m.subtitle = Redact(source + " → " + IncidentTargetLabel(names, incident));
  if (incident.origin == "external") m.subtitle = Redact(source + " · Internet exposure");
  if (incident.origin == "discovery") {
    if (!incident.deviceName.empty() && incident.deviceName != incident.sourceIp) {
      source = incident.deviceName + " · " + incident.sourceIp;
    }
    m.subtitle = Redact(source + " · Network discovery");
  }

  m.body = Redact(incident.summary);
  if (incident.origin == "discovery") {
    if (const std::string ports = DiscoveryPortList(6, incident); !ports.empty()) m.body += " · " + ports;
  }
  if (!incident.recommendation.title.empty()) m.body += " · Next step: " + incident.recommendation.title;
  if (incident.count > 1 && incident.origin != "discovery") m.body += fmt::format(" · {} recorded actions", incident.count);
  return m;
}

}  // namespace core
