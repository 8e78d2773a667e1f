#include "core/scan/guidance.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"

namespace core {
namespace {

constexpr size_t kExposedServices = 512;
constexpr std::string_view kBannerMarker = "\nBanner last observed: ";

bool ValidPort(int64_t port) { return port >= 1 && port <= 65535; }

// The evidence before the banner marker, line by line.
std::vector<std::string> EvidenceLines(std::string_view evidence) {
  return base::Split(evidence.substr(0, evidence.find(kBannerMarker)), '\n');
}

}  // namespace

risk::Recommendation Recommendation(std::string_view severity, std::string_view detection, std::string_view origin,
                                    const std::optional<risk::Assessment>& rating, bool sample) {
  if (origin == "external") {
    if (detection == "external.scan-complete") {
      return {"info",
              "Review the scan coverage",
              {"Review your selected TCP ports in Settings \u2192 Internet exposure. Keep daily checks enabled to spot "
               "newly reachable services."},
              "No selected TCP ports responded from this scanner. UDP, IPv6 and other ports were not tested; this does "
              "not certify the network as safe."};
    }
    return {std::string(severity),
            severity == "high" ? "Restrict this internet exposure now" : "Secure or disable internet access",
            {"Review port-forwarding, UPnP and remote-administration settings on your router. Remove access you do "
             "not need; use a VPN for private administration.",
             "Identify the device behind this port, install updates and require strong authentication before keeping "
             "it exposed."},
            "A remote scanner received a response at your public IPv4 address. It cannot determine the internal "
            "device, prove a vulnerability, or distinguish your router from a shared ISP/VPN endpoint. Confirm the "
            "service before acting."};
  }
  if (origin == "system" && detection == "monitoring.capacity") {
    return {"medium",
            "Review unusually heavy network activity",
            {"Check recent alerts for repeated connections. Pause authorized scans or isolate a device generating "
             "unexpected traffic."},
            "Vellastone kept its resource limits in place. Some decoy sessions were declined or ended early; coverage "
            "recovers as traffic subsides."};
  }
  if (sample) {
    return {"info",
            "Review this test alert",
            {"Follow the timeline to see how an alert is explained. You can resolve this sample when you are "
             "finished."},
            "This is labeled sample activity, not a detected threat."};
  }
  if (origin == "discovery") {
    if (!rating) {
      return {"info",
              "Review the discovered services",
              {"Open this device in Explore and check whether you recognize the listed services. Review access "
               "settings for anything unexpected."},
              "Discovery records a network change; it does not establish that a device is compromised."};
    }
    const std::string& level = rating->level;
    return {level,
            level == "medium" ? "Secure or disable this service"
            : level == "high" ? "Restrict this service now"
                              : "Review this service",
            {rating->action},
            "Service risk is separate from the Info discovery alert. Access was observed on this network; internet "
            "reachability and account permissions were not tested."};
  }
  switch (risk::Rank(severity)) {
    case 2:
      return {"medium",
              "Investigate and stop unexpected access",
              {"Check whether you or someone you trust initiated this connection from the source device.",
               detection == "access.authentication"
                   ? "If you did not expect this sign-in attempt, identify and stop the app making it. Review saved "
                     "remote-login credentials and update the source device."
                   : "If the interaction was unexpected, stop the responsible app or disable unnecessary remote access "
                     "on the source device. Install available security updates.",
               "After addressing the cause, check for further attempts before resolving the alert."},
              "A decoy should not be used for ordinary sign-ins or device control. Authorized testing can also cause "
              "this alert."};
    case 3: {
      risk::Recommendation r{
          "high",
          "Contain unexpected activity now",
          {"If this was not an authorized test, disconnect or pause the source device\u2019s network access while you "
           "investigate.",
           detection == "risk.credential-guessing"
               ? "Stop the app or process making repeated sign-in attempts. Review account logs and change any weak or "
                 "reused passwords from a trusted device."
               : "Review the recorded commands and sign-in attempts. Update the source device and check it with "
                 "trusted security tools before reconnecting it."},
          "The decoy recorded an attempt in a simulation. This is not proof that the host or another device was "
          "compromised."};
      if (detection == "risk.exploit" || detection == "risk.download" || detection == "risk.execution" ||
          detection == "risk.disruption") {
        r.steps.push_back(
            "Check other devices for the same activity. Change exposed or reused credentials from a trusted device if "
            "you find evidence they were used.");
      }
      return r;
    }
    default:
      return {std::string(severity),
              "Review this activity",
              {"Check the source device and timing. Automatic discovery or a scan you started may explain the contact.",
               "If it is expected, acknowledge or resolve the alert. If it is unfamiliar or repeats, inspect the device "
               "in Explore."},
              "Basic contact alone does not establish malicious intent."};
  }
}

void AddPortRisk(explore::Result& result) {
  if (result.state == "open" || result.state.empty()) {
    result.risk = risk::Assess(result.port, result.service, result.banner, result.confirmed, result.localDecoy);
  } else {
    result.risk.reset();
  }
}

risk::ExposureObservation ExposureObservation(const explore::Result& result) {
  risk::ExposureObservation o;
  o.port = result.port;
  o.service = result.service;
  o.confirmed = result.confirmed;
  o.risk = risk::Assess(result.port, result.service, result.banner, result.confirmed, result.localDecoy);
  return o;
}

std::optional<risk::ExposureObservation> LegacyExposure(const Event& event) {
  const size_t colon = event.destination.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string_view portText = std::string_view(event.destination).substr(colon + 1);
  if (portText.empty() || portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), ::isdigit)) {
    return std::nullopt;
  }
  const int port = std::stoi(std::string(portText));
  if (!ValidPort(port)) return std::nullopt;
  explore::Result r;
  r.port = port;
  r.state = "open";
  const std::string_view evidence = event.evidence;
  if (const size_t marker = evidence.find(kBannerMarker); marker != std::string_view::npos) {
    const size_t lineEnd = evidence.find('\n', marker + 1);
    if (lineEnd != std::string_view::npos) r.banner = std::string(evidence.substr(lineEnd + 1));
  }
  for (const std::string& line : EvidenceLines(evidence)) {
    if (line.starts_with("Identified service: ")) {
      r.service = line.substr(20);
      r.confirmed = true;
    } else if (line.starts_with("Port-based service hint: ")) {
      r.service = line.substr(25);
    } else if (line == "Local Vellastone decoy: included by scan settings") {
      r.localDecoy = true;
    }
  }
  return ExposureObservation(r);
}

void HydrateEvent(Event& event) {
  if (event.origin == "discovery") {
    if (!event.exposure) event.exposure = LegacyExposure(event);
    if (event.exposure && event.exposure->change.empty()) {
      for (const std::string& line : EvidenceLines(event.evidence)) {
        if (line == "Observation: first discovered open") event.exposure->change = "new";
        if (line == "Observation: responding again after being closed") event.exposure->change = "reopened";
      }
    }
  }
  event.recommendation = Recommendation(event.severity, event.detection, event.origin,
                                        event.exposure ? event.exposure->risk : std::nullopt, event.synthetic);
}

void AddIncidentExposure(Incident& incident, const Event& event) {
  if (!event.exposure) return;
  const risk::ExposureObservation& x = *event.exposure;
  incident.risk = risk::Stronger(incident.risk, x.risk);
  if (!ValidPort(x.port)) return;
  auto& ports = incident.exposedPorts;
  if (auto at = std::lower_bound(ports.begin(), ports.end(), x.port); at == ports.end() || *at != x.port) {
    ports.insert(at, x.port);
  }
  auto& services = incident.exposedServices;
  auto at = std::lower_bound(services.begin(), services.end(), x.port,
                             [](const risk::ExposedService& s, int64_t port) { return s.port < port; });
  if (at == services.end() || at->port != x.port) {
    if (services.size() >= kExposedServices) return;
    risk::ExposedService fresh;
    fresh.port = x.port;
    at = services.insert(at, fresh);
  }
  risk::ExposedService& s = *at;
  const bool newer = !event.at.Before(s.lastSeen);
  if (s.service.empty() || (x.confirmed && !s.confirmed) || (x.confirmed == s.confirmed && newer)) {
    s.service = x.service;
    s.confirmed = x.confirmed;
  }
  s.risk = risk::Stronger(s.risk, x.risk);
  if (x.change == "new") s.isNew = true;
  if (x.change == "reopened") s.reopened = true;
  ++s.observations;
  if (s.firstSeen.IsZero() || s.firstSeen.After(event.at)) s.firstSeen = event.at;
  if (event.at.After(s.lastSeen)) s.lastSeen = event.at;
}

void HydrateIncident(Incident& incident) {
  incident.recommendation =
      Recommendation(incident.severity, incident.detection, incident.origin, incident.risk, incident.synthetic);
  const auto& ports = incident.exposedPorts;
  if (incident.origin == "external" && !ports.empty()) {
    incident.summary = ports.size() == 1 ? fmt::format("Internet exposure detected \u00b7 TCP {}", ports[0])
                                         : fmt::format("{} ports reachable from the internet", ports.size());
  }
  if (incident.origin != "discovery") return;
  risk::Recommendation& r = incident.recommendation;
  if (incident.risk) r.context = fmt::format("For TCP {} ({}). ", incident.risk->port, incident.risk->service) + r.context;
  if (ports.empty()) {
    incident.summary = "Open services detected";
  } else if (ports.size() == 1) {
    incident.summary = fmt::format("Open port detected \u00b7 TCP {}", ports[0]);
  } else {
    incident.summary = fmt::format("{} open ports detected", ports.size());
    const std::string level = incident.risk ? incident.risk->level : "";
    r.title = level == "medium" ? "Secure services that need attention"
              : level == "high" ? "Restrict high-risk services now"
                                : "Review the discovered services";
    if (incident.risk) r.context += " Start with the highest-risk service shown here, then review the remaining services in Explore.";
  }
}

}  // namespace core
