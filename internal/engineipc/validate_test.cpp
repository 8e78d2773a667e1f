#include "engineipc/validate.h"

#include <functional>

#include <gtest/gtest.h>

namespace engineipc {
namespace {

std::string Verdict(const base::Status& s) { return s ? std::string() : s.error().Message(); }

TEST(Validate, EventTable) {
  const char* kFields = "invalid engine event fields";
  struct Row {
    const char* name;
    std::function<void(sdk::Event&)> change;
    const char* want;
  };
  const Row rows[] = {
      {"valid", [](sdk::Event&) {}, ""},
      {"no detection", [](sdk::Event& e) { e.detection.clear(); }, ""},
      {"unknown detection", [](sdk::Event& e) { e.detection = "risk.unknown"; }, "unknown engine detection rule"},
      {"risk with blank evidence", [](sdk::Event& e) { e.detection = "risk.exploit", e.evidence = " \t\n"; },
       "risk detections require supporting evidence"},
      {"risk with evidence", [](sdk::Event& e) { e.detection = "risk.exploit"; }, ""},
      {"empty detection, upper-case kind", [](sdk::Event& e) { e.detection.clear(), e.kind = "Probe"; }, kFields},
      {"kind empty", [](sdk::Event& e) { e.kind.clear(); }, kFields},
      {"kind with digit and hyphen", [](sdk::Event& e) { e.kind = "stream-request2"; }, ""},
      {"kind leading digit", [](sdk::Event& e) { e.kind = "2fa"; }, kFields},
      {"kind of 64", [](sdk::Event& e) { e.kind = std::string(64, 'k'); }, ""},
      {"kind of 65", [](sdk::Event& e) { e.kind = std::string(65, 'k'); }, kFields},
      {"summary empty", [](sdk::Event& e) { e.summary.clear(); }, kFields},
      {"summary of 512", [](sdk::Event& e) { e.summary = std::string(512, 's'); }, ""},
      {"summary of 513", [](sdk::Event& e) { e.summary = std::string(513, 's'); }, kFields},
      {"evidence empty", [](sdk::Event& e) { e.evidence.clear(); }, ""},
      {"evidence of 32769", [](sdk::Event& e) { e.evidence = std::string(32769, 'e'); }, kFields},
      {"severity info", [](sdk::Event& e) { e.severity = "info"; }, ""},
      {"severity upper case", [](sdk::Event& e) { e.severity = "High"; }, "invalid engine event severity"},
      {"severity empty", [](sdk::Event& e) { e.severity.clear(); }, "invalid engine event severity"},
  };
  for (const Row& row : rows) {
    sdk::Event e{"service.probe", "probe", "Probed the service", "path=/", "low"};
    row.change(e);
    EXPECT_EQ(Verdict(ValidateEvent(e)), row.want) << row.name;
  }
}

TEST(Validate, SimulationTable) {
  const char* kBad = "invalid or oversized simulation state";
  const std::string padded = "{\"k\":\"" + std::string(16384 - 8, 'v') + "\"}";
  struct Row {
    const char* name;
    std::string raw;
    const char* want;
  };
  const Row rows[] = {
      {"empty", "", ""},
      {"object", R"({"a":1})", ""},
      {"white space first", " \n\t{}", ""},
      {"array", "[1]", kBad},
      {"null", "null", kBad},
      {"only white space", "  ", kBad},
      {"truncated object", R"({"a":)", kBad},
      {"object then more", R"({} {})", kBad},
      {"16384 bytes", padded, ""},
      {"16385 bytes", padded + " ", kBad},
  };
  for (const Row& row : rows) EXPECT_EQ(Verdict(ValidateSimulation(row.raw)), row.want) << row.name;
}

TEST(Validate, OutputTable) {
  const char* kPayload = "invalid passive payload";
  const char* kFrame = "invalid response frame";
  const char* kBudget = "response frame budget exceeded";
  const char* kLimits = "engine output limits exceeded";
  struct Row {
    const char* name;
    std::function<void(sdk::Output&)> change;
    const char* want;
  };
  const auto frames = [](std::initializer_list<int64_t> delays) {
    std::vector<sdk::Frame> out;
    for (int64_t d : delays) out.push_back({"x", d});
    return out;
  };
  const Row rows[] = {
      {"empty", [](sdk::Output&) {}, ""},
      {"passive action unknown", [](sdk::Output& o) { o.passive = sdk::PassiveRequest{"open", {}}; },
       "invalid passive action"},
      {"passive send of 16384", [](sdk::Output& o) { o.passive = sdk::PassiveRequest{"send", std::string(16384, 'd')}; }, ""},
      {"passive send of 16385",
       [](sdk::Output& o) { o.passive = sdk::PassiveRequest{"send", std::string(16385, 'd')}; }, kPayload},
      {"passive listen with data", [](sdk::Output& o) { o.passive = sdk::PassiveRequest{"listen", "x"}; }, kPayload},
      {"passive close with close", [](sdk::Output& o) { o.passive = sdk::PassiveRequest{"close", {}}, o.close = true; },
       kPayload},
      {"passive receive", [](sdk::Output& o) { o.passive = sdk::PassiveRequest{"receive", {}}; }, ""},
      {"five frames", [&](sdk::Output& o) { o.frames = frames({0, 0, 0, 0, 0}); }, "too many response frames"},
      {"frame without data", [](sdk::Output& o) { o.frames = {{"", 0}}; }, kFrame},
      {"frame delay 101", [&](sdk::Output& o) { o.frames = frames({101}); }, kFrame},
      {"frame delay negative", [&](sdk::Output& o) { o.frames = frames({-1}); }, kFrame},
      {"delays 100 100 50 0", [&](sdk::Output& o) { o.frames = frames({100, 100, 50, 0}); }, ""},
      {"delays 100 100 51", [&](sdk::Output& o) { o.frames = frames({100, 100, 51}); }, kBudget},
      {"data and frames at 65536",
       [](sdk::Output& o) { o.data = std::string(65535, 'd'), o.frames = {{"x", 0}}; }, ""},
      {"data and frames over 65536",
       [](sdk::Output& o) { o.data = std::string(65535, 'd'), o.frames = {{"xy", 0}}; }, kBudget},
      {"simulation array", [](sdk::Output& o) { o.simulation = "[]"; }, "invalid or oversized simulation state"},
      {"33 events",
       [](sdk::Output& o) { o.events.assign(33, sdk::NewEvent("", "probe", "p", "")), o.events[0].severity = "low"; },
       kLimits},
      {"state over 65536", [](sdk::Output& o) { o.state = "\"" + std::string(65535, 's') + "\""; }, kLimits},
      {"state at 65536", [](sdk::Output& o) { o.state = "\"" + std::string(65534, 's') + "\""; }, ""},
      {"32 valid events",
       [](sdk::Output& o) { o.events.assign(32, sdk::NewEvent("service.probe", "probe", "p", "")); }, ""},
      {"second event invalid",
       [](sdk::Output& o) {
         o.events = {sdk::NewEvent("service.probe", "probe", "p", ""), sdk::NewEvent("", "probe", "p", "")};
       },
       "invalid engine event severity"},
  };
  for (const Row& row : rows) {
    sdk::Output out;
    row.change(out);
    EXPECT_EQ(Verdict(ValidateOutput(out)), row.want) << row.name;
  }
}

}  // namespace
}  // namespace engineipc
