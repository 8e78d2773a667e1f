#include "sdk/event.h"

#include <gtest/gtest.h>

namespace sdk {
namespace {

TEST(Rules, TableOrderSeveritiesAndFreshCopies) {
  std::vector<Rule> rules = Rules();
  ASSERT_EQ(rules.size(), 14u);
  std::string ids;
  for (const Rule& r : rules) ids += r.id + "=" + r.severity + " ";
  EXPECT_EQ(ids,
            "network.discovery=low service.probe=low service.connection=low protocol.unsupported=low "
            "access.connection=medium access.authentication=medium access.interaction=medium access.command=medium "
            "risk.download=high risk.execution=high risk.exploit=high risk.disruption=high "
            "risk.credential-guessing=high risk.legacy=high ");
  EXPECT_EQ(rules[5].label, "Sign-in attempt");
  EXPECT_EQ(rules[13].label, "Module-reported risk");
  rules[0].id = "changed";
  EXPECT_EQ(Rules()[0].id, "network.discovery");
  EXPECT_TRUE(IsRule("risk.legacy"));
  EXPECT_FALSE(IsRule("risk"));
}

TEST(Rules, NewEventTakesTheRuleSeverity) {
  EXPECT_EQ(NewEvent("risk.download", "command", "wget", "cmd=wget"),
            (Event{"risk.download", "command", "wget", "cmd=wget", "high"}));
  EXPECT_EQ(NewEvent("no.such", "command", "s", "").severity, "");
  EXPECT_EQ(NewEvent("", "command", "s", "").severity, "");
}

TEST(SeverityRank, InfoRanksWithLowAndNoSeverityBelowBoth) {
  const struct {
    const char* severity;
    int rank;
  } rows[] = {
      {"info", 1},          {"low", 1},           {"medium", 2},    {"high", 3},
      {"", kNoSeverity},    {"critical", kNoSeverity}, {"HIGH", kNoSeverity}, {"low ", kNoSeverity},
  };
  for (const auto& r : rows) EXPECT_EQ(SeverityRank(r.severity), r.rank) << '"' << r.severity << '"';
  EXPECT_LT(kNoSeverity, SeverityRank("info"));
}

TEST(Classify, Table) {
  struct Row {
    bool remote;
    const char* kind;
    const char* detection;
    const char* severity;
    const char* want_detection;
    const char* want_severity;
  };
  const Row rows[] = {
      {true, "connection", "", "low", "access.connection", "medium"},
      {false, "connection", "", "low", "service.connection", "low"},
      {false, "command", "risk.download", "high", "risk.download", "high"},
      {false, "command", "service.probe", "low", "access.command", "medium"},
      {false, "request", "", "high", "risk.legacy", "high"},
      {false, "request", "", "medium", "access.interaction", "medium"},
      {false, "discovery", "", "info", "network.discovery", "low"},
      {true, "discovery", "", "low", "network.discovery", "medium"},
      {true, "protocol-error", "", "low", "protocol.unsupported", "medium"},
      {false, "publish", "", "", "access.interaction", "medium"},
      {false, "authentication", "", "low", "access.authentication", "medium"},
      {false, "administration", "risk.disruption", "low", "risk.disruption", "high"},
      // A named rule of equal severity replaces the kind's rule.
      {false, "request", "protocol.unsupported", "low", "protocol.unsupported", "low"},
      {false, "request", "", "critical", "service.probe", "low"},
  };
  for (const Row& r : rows) {
    const Event got = Classify(r.remote, Event{r.detection, r.kind, "summary", "evidence", r.severity});
    EXPECT_EQ(got, (Event{r.want_detection, r.kind, "summary", "evidence", r.want_severity}))
        << r.kind << " " << r.detection << " " << r.severity << " remote=" << r.remote;
  }
  const Event unknown{"vendor.special", "command", "s", "e", "info"};
  EXPECT_EQ(Classify(true, unknown), unknown);
}

}  // namespace
}  // namespace sdk
