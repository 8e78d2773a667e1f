#include "engineipc/limits.h"

#include <functional>

#include <gtest/gtest.h>

namespace engineipc {
namespace {

constexpr const char* kOutside = "module resource limits are outside the allowed range";

TEST(Limits, EffectiveFillsOnlyZeroFields) {
  EXPECT_EQ(Limits{}.Effective(), (Limits{64, 2000, 4, 120, 128, 256, 128}));
  const Limits mixed{16, -1, 0, 5, 0, 1024, 0};
  EXPECT_EQ(mixed.Effective(), (Limits{16, -1, 4, 5, 128, 1024, 128}));
}

TEST(Limits, ValidateTable) {
  struct Row {
    const char* name;
    std::function<void(Limits&)> change;
    const char* want;  // "" when valid
  };
  const Row rows[] = {
      {"all zero", [](Limits&) {}, ""},
      {"memory lowest", [](Limits& l) { l.memoryMiB = 16; }, ""},
      {"memory below", [](Limits& l) { l.memoryMiB = 8; }, kOutside},
      {"memory above", [](Limits& l) { l.memoryMiB = 65; }, kOutside},
      {"call timeout lowest", [](Limits& l) { l.callTimeoutMs = 50; }, ""},
      {"call timeout negative", [](Limits& l) { l.callTimeoutMs = -1; }, kOutside},
      {"call timeout above", [](Limits& l) { l.callTimeoutMs = 2001; }, kOutside},
      {"sessions one", [](Limits& l) { l.maxSessions = 1; }, ""},
      {"sessions five", [](Limits& l) { l.maxSessions = 5; }, kOutside},
      {"session seconds below", [](Limits& l) { l.sessionSeconds = 4; }, kOutside},
      {"session seconds above", [](Limits& l) { l.sessionSeconds = 121; }, kOutside},
      {"input highest", [](Limits& l) { l.inputKiB = 1024; }, ""},
      {"input below", [](Limits& l) { l.inputKiB = 15; }, kOutside},
      {"input above", [](Limits& l) { l.inputKiB = 1025; }, kOutside},
      {"output lowest", [](Limits& l) { l.outputKiB = 16; }, ""},
      {"output above", [](Limits& l) { l.outputKiB = 1025; }, kOutside},
      {"events lowest", [](Limits& l) { l.maxEvents = 8; }, ""},
      {"events below", [](Limits& l) { l.maxEvents = 7; }, kOutside},
      {"events 200", [](Limits& l) { l.maxEvents = 200; }, kOutside},
  };
  for (const Row& row : rows) {
    Limits l;
    row.change(l);
    const auto got = l.Validate();
    EXPECT_EQ(got ? std::string() : got.error().Message(), row.want) << row.name;
  }
}

TEST(Limits, JSONOmitsZeroFieldsAndRoundTrips) {
  EXPECT_EQ(base::json::Encode(Limits{}), "{}");
  const Limits l{32, 500, 0, 60, 0, 512, 0};
  const std::string text = base::json::Encode(l);
  EXPECT_EQ(text, R"({"memoryMiB":32,"callTimeoutMs":500,"sessionSeconds":60,"outputKiB":512})");
  Limits back;
  ASSERT_TRUE(base::json::Decode(text, back));
  EXPECT_EQ(back, l);
  EXPECT_EQ(base::json::Encode(back), text);
}

}  // namespace
}  // namespace engineipc
