#include "core/scan/guidance.h"

#include <gtest/gtest.h>

namespace core {
namespace {

const base::Time kT0 = base::Time::FromUnix(1'800'000'000);

base::Time At(int seconds) { return kT0.Add(std::chrono::seconds(seconds)); }

Event Discovery(int64_t port, std::string service, bool confirmed, base::Time at, std::string change = "") {
  explore::Result r{.port = port, .state = "open", .service = std::move(service), .confirmed = confirmed};
  Event e;
  e.origin = "discovery";
  e.severity = "info";
  e.at = at;
  e.exposure = ExposureObservation(r);
  e.exposure->change = std::move(change);
  return e;
}

TEST(RecommendationTest, DecoyActivityBySeverity) {
  auto info = Recommendation("info", "service.probe", "", std::nullopt, false);
  EXPECT_EQ(info.title, "Review this activity");
  EXPECT_EQ(info.level, "info");
  EXPECT_EQ(info.steps.size(), 2u);
  EXPECT_EQ(Recommendation("severe", "", "", std::nullopt, false).level, "severe");

  auto auth = Recommendation("medium", "access.authentication", "", std::nullopt, false);
  EXPECT_EQ(auth.title, "Investigate and stop unexpected access");
  ASSERT_EQ(auth.steps.size(), 3u);
  EXPECT_TRUE(auth.steps[1].starts_with("If you did not expect this sign-in attempt"));
  EXPECT_TRUE(Recommendation("medium", "access.command", "", std::nullopt, false)
                  .steps[1]
                  .starts_with("If the interaction was unexpected"));

  auto exploit = Recommendation("high", "risk.exploit", "", std::nullopt, false);
  EXPECT_EQ(exploit.title, "Contain unexpected activity now");
  EXPECT_EQ(exploit.steps.size(), 3u);
  EXPECT_NE(exploit.steps[0].find("device\u2019s network"), std::string::npos);
  auto guessing = Recommendation("high", "risk.credential-guessing", "", std::nullopt, false);
  ASSERT_EQ(guessing.steps.size(), 2u);
  EXPECT_TRUE(guessing.steps[1].starts_with("Stop the app or process making repeated sign-in attempts."));
}

TEST(RecommendationTest, OriginsAndSamples) {
  auto done = Recommendation("high", "external.scan-complete", "external", std::nullopt, true);
  EXPECT_EQ(done.level, "info");
  EXPECT_EQ(done.title, "Review the scan coverage");
  EXPECT_NE(done.steps[0].find("Settings \u2192 Internet exposure"), std::string::npos);
  EXPECT_EQ(Recommendation("high", "external.open", "external", std::nullopt, false).title,
            "Restrict this internet exposure now");
  EXPECT_EQ(Recommendation("medium", "external.open", "external", std::nullopt, false).title,
            "Secure or disable internet access");
  EXPECT_EQ(Recommendation("low", "monitoring.capacity", "system", std::nullopt, true).title,
            "Review unusually heavy network activity");
  auto sample = Recommendation("high", "risk.download", "", std::nullopt, true);
  EXPECT_EQ(sample.title, "Review this test alert");
  EXPECT_EQ(sample.level, "info");
  EXPECT_EQ(Recommendation("info", "", "discovery", std::nullopt, false).title, "Review the discovered services");
  const auto telnet = risk::Assess(23, "Telnet", "", false, false);
  auto rated = Recommendation("info", "", "discovery", telnet, false);
  EXPECT_EQ(rated.level, "medium");
  EXPECT_EQ(rated.title, "Secure or disable this service");
  EXPECT_EQ(rated.steps, std::vector<std::string>{telnet.action});
}

TEST(PortRiskTest, RatesOpenResultsOnly) {
  explore::Result open{.port = 22, .state = "open", .service = "SSH"};
  AddPortRisk(open);
  ASSERT_TRUE(open.risk);
  EXPECT_EQ(open.risk->id, "ssh");
  explore::Result closed = open;
  closed.state = "closed";
  AddPortRisk(closed);
  EXPECT_FALSE(closed.risk);
  explore::Result stateless{.port = 3306};
  AddPortRisk(stateless);
  EXPECT_EQ(stateless.risk->id, "database");
}

TEST(ExposureTest, MergesIntoTheIncident) {
  Incident incident;
  incident.origin = "discovery";
  AddIncidentExposure(incident, Discovery(443, "HTTPS", true, At(10), "new"));
  AddIncidentExposure(incident, Discovery(443, "HTTP", false, At(20)));  // unconfirmed never replaces confirmed
  ASSERT_EQ(incident.exposedServices.size(), 1u);
  EXPECT_EQ(incident.exposedServices[0].service, "HTTPS");
  AddIncidentExposure(incident, Discovery(443, "SSH", true, At(30), "reopened"));
  EXPECT_EQ(incident.exposedServices[0].service, "SSH");
  AddIncidentExposure(incident, Discovery(443, "FTP", true, At(5)));  // older confirmed loses
  const risk::ExposedService& s = incident.exposedServices[0];
  EXPECT_EQ(s.service, "SSH");
  EXPECT_TRUE(s.isNew);
  EXPECT_TRUE(s.reopened);
  EXPECT_EQ(s.observations, 4);
  EXPECT_EQ(s.firstSeen, At(5));
  EXPECT_EQ(s.lastSeen, At(30));

  AddIncidentExposure(incident, Discovery(22, "SSH", false, At(40)));
  AddIncidentExposure(incident, Discovery(0, "", false, At(40)));  // a port outside 1-65535 only rates
  EXPECT_EQ(incident.exposedPorts, (std::vector<int64_t>{22, 443}));
  EXPECT_EQ(incident.exposedServices.front().port, 22);
  Event none;
  AddIncidentExposure(incident, none);
  EXPECT_EQ(incident.exposedPorts.size(), 2u);
}

TEST(ExposureTest, TheServiceListIsBounded) {
  Incident incident;
  for (int port = 1; port <= 513; ++port) AddIncidentExposure(incident, Discovery(port, "", false, At(0)));
  EXPECT_EQ(incident.exposedPorts.size(), 513u);
  EXPECT_EQ(incident.exposedServices.size(), 512u);
  AddIncidentExposure(incident, Discovery(1, "", false, At(1)));  // a known port still merges
  EXPECT_EQ(incident.exposedServices[0].observations, 2);
  Event high = Discovery(40000, "", false, At(2));
  high.exposure->risk = risk::Assess(22, "", "SSH-1.5-x", false, false);
  AddIncidentExposure(incident, high);
  EXPECT_EQ(incident.risk->id, "ssh1");
  EXPECT_EQ(incident.exposedServices.size(), 512u);
}

TEST(HydrateIncidentTest, DiscoverySummariesAndTitles) {
  Incident incident;
  incident.origin = "discovery";
  incident.severity = "info";
  for (auto [port, banner] : {std::pair{80, ""}, std::pair{22, "SSH-1.5-x"}, std::pair{3306, ""}}) {
    Event e = Discovery(port, "", false, At(port));
    e.exposure->risk = risk::Assess(port, "", banner, false, false);
    AddIncidentExposure(incident, e);
  }
  HydrateIncident(incident);
  EXPECT_EQ(incident.summary, "3 open ports detected");
  EXPECT_EQ(incident.recommendation.title, "Restrict high-risk services now");
  EXPECT_EQ(incident.recommendation.level, "high");
  EXPECT_TRUE(incident.recommendation.context.starts_with("For TCP 22 (Legacy SSH). Service risk is separate"))
      << incident.recommendation.context;
  EXPECT_TRUE(incident.recommendation.context.ends_with(
      " Start with the highest-risk service shown here, then review the remaining services in Explore."));
  HydrateIncident(incident);  // recomputed, not compounded
  EXPECT_EQ(incident.recommendation.context.find("For TCP", 5), std::string::npos);

  Incident one;
  one.origin = "discovery";
  one.severity = "info";
  one.exposedPorts = {8080};
  HydrateIncident(one);
  EXPECT_EQ(one.summary, "Open port detected \u00b7 TCP 8080");
  EXPECT_EQ(one.recommendation.title, "Review the discovered services");
  EXPECT_EQ(one.recommendation.level, "info");
  one.exposedPorts.clear();
  HydrateIncident(one);
  EXPECT_EQ(one.summary, "Open services detected");
}

TEST(HydrateIncidentTest, InternetExposure) {
  Incident incident;
  incident.origin = "external";
  incident.severity = "high";
  incident.summary = "kept without ports";
  HydrateIncident(incident);
  EXPECT_EQ(incident.summary, "kept without ports");
  incident.exposedPorts = {8443};
  HydrateIncident(incident);
  EXPECT_EQ(incident.summary, "Internet exposure detected \u00b7 TCP 8443");
  EXPECT_EQ(incident.recommendation.title, "Restrict this internet exposure now");
  incident.exposedPorts = {22, 8443};
  HydrateIncident(incident);
  EXPECT_EQ(incident.summary, "2 ports reachable from the internet");
}

TEST(HydrateEventTest, LegacyEvidence) {
  Event e;
  e.origin = "discovery";
  e.severity = "info";
  e.destination = "192.168.1.20:22";
  e.evidence =
      "Port-based service hint: SSH\nObservation: first discovered open\nObservation: responding again after being "
      "closed\nIdentified service: OpenSSH\nBanner last observed: 2026-01-01T00:00:00Z\nSSH-1.5-Old\nObservation: "
      "first discovered open";
  HydrateEvent(e);
  ASSERT_TRUE(e.exposure);
  EXPECT_EQ(e.exposure->port, 22);
  EXPECT_EQ(e.exposure->service, "OpenSSH");
  EXPECT_TRUE(e.exposure->confirmed);
  EXPECT_EQ(e.exposure->change, "reopened");  // the later line before the banner wins
  EXPECT_EQ(e.exposure->risk->id, "ssh1");    // the banner after the marker's line
  EXPECT_EQ(e.recommendation.title, "Restrict this service now");

  Event decoy = e;
  decoy.exposure.reset();
  decoy.evidence = "Local Vellastone decoy: included by scan settings";
  HydrateEvent(decoy);
  EXPECT_EQ(decoy.exposure->risk->id, "local-decoy");
  EXPECT_TRUE(decoy.exposure->change.empty());

  for (const char* destination : {"192.168.1.20", "192.168.1.20:0", "192.168.1.20:65536", "[fd00::1]:ssh"}) {
    Event bad = e;
    bad.exposure.reset();
    bad.destination = destination;
    HydrateEvent(bad);
    EXPECT_FALSE(bad.exposure) << destination;
    EXPECT_EQ(bad.recommendation.title, "Review the discovered services");
  }
  Event v6 = e;
  v6.exposure.reset();
  v6.destination = "[fd00::1]:8080";
  EXPECT_EQ(LegacyExposure(v6)->port, 8080);

  Event kept = Discovery(443, "HTTPS", true, At(0), "new");
  kept.evidence = "Observation: responding again after being closed";
  HydrateEvent(kept);
  EXPECT_EQ(kept.exposure->change, "new");  // a change word is never re-read
}

}  // namespace
}  // namespace core
