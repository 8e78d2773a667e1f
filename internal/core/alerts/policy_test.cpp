#include "core/alerts/policy.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(SeverityRank, TheServiceRanksInfoBelowLow) {
  const struct {
    const char* severity;
    int rank;
  } rows[] = {
      {"info", 0}, {"low", 1}, {"medium", 2}, {"high", 3}, {"", kUnranked}, {"moderate", kUnranked}, {"Low", kUnranked},
  };
  for (const auto& r : rows) EXPECT_EQ(SeverityRank(r.severity), r.rank) << '"' << r.severity << '"';
}

TEST(MeetsAlertThreshold, RanksAndNormalises) {
  struct Case {
    const char* severity;
    const char* threshold;
    bool want;
  };
  const Case cases[] = {
      {"info", "info", true},     {"info", "low", false},     {"low", "low", true},
      {"medium", "", true},       {"low", "", false},         {"low", "urgent", false},
      {"medium", "urgent", true}, {"high", "high", true},     {"medium", "high", false},
      {"", "info", false},        {"critical", "info", false}, {"HIGH", "info", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MeetsAlertThreshold(c.severity, c.threshold), c.want) << c.severity << " / " << c.threshold;
  }
  EXPECT_EQ(NormalizeThreshold("Info"), "medium");
  EXPECT_EQ(NormalizeThreshold("info"), "info");
}

TEST(AlertRules, OwnRulesComeFirst) {
  const auto rules = AlertRules();
  ASSERT_EQ(rules.size(), 17u);
  EXPECT_EQ(rules[0].id, "inventory.port-open");
  EXPECT_EQ(rules[0].severity, "info");
  EXPECT_EQ(rules[1].label, "Port reachable from the internet");
  EXPECT_EQ(rules[2].id, "external.scan-complete");
  EXPECT_EQ(rules[3].id, "network.discovery");
  EXPECT_EQ(rules[16].id, "risk.legacy");
  EXPECT_EQ(rules[16].severity, "high");
}

}  // namespace
}  // namespace core
