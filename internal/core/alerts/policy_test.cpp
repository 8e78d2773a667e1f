#include "alerts/policy.h"

#include <gtest/gtest.h>

namespace core {
namespace {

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

}  // namespace
}  // namespace core
