#include "sdk/event.h"

namespace sdk {
namespace {

struct RuleRow {
  std::string_view id;
  std::string_view severity;
  std::string_view label;
};

constexpr RuleRow kRules[] = {
    {"network.discovery", "low", "Automatic discovery"},
    {"service.probe", "low", "Service identification"},
    {"service.connection", "low", "Service connection"},
    {"protocol.unsupported", "low", "Unsupported protocol input"},
    {"access.connection", "medium", "Remote access connection"},
    {"access.authentication", "medium", "Sign-in attempt"},
    {"access.interaction", "medium", "Device interaction"},
    {"access.command", "medium", "Shell command"},
    {"risk.download", "high", "Download attempt"},
    {"risk.execution", "high", "Program execution attempt"},
    {"risk.exploit", "high", "Exploit indicators"},
    {"risk.disruption", "high", "Disruptive action"},
    {"risk.credential-guessing", "high", "Repeated sign-in attempts"},
    {"risk.legacy", "high", "Module-reported risk"},
};

const RuleRow* FindRow(std::string_view id) {
  for (const RuleRow& r : kRules) {
    if (id == r.id) return &r;
  }
  return nullptr;
}

struct BaseRating {
  std::string_view rule;
  std::string_view severity;
};

BaseRating RateKind(std::string_view kind, bool remote_access) {
  if (kind == "command") return {"access.command", "medium"};
  if (kind == "publish" || kind == "subscription" || kind == "stream-request" || kind == "administration") {
    return {"access.interaction", "medium"};
  }
  if (kind == "authentication") return {"access.authentication", "medium"};
  if (kind == "discovery") return {"network.discovery", "low"};
  if (kind == "protocol-error") return {"protocol.unsupported", "low"};
  if (kind == "connection") {
    return remote_access ? BaseRating{"access.connection", "medium"} : BaseRating{"service.connection", "low"};
  }
  return {"service.probe", "low"};
}

}  // namespace

std::vector<Rule> Rules() {
  std::vector<Rule> out;
  out.reserve(std::size(kRules));
  for (const RuleRow& r : kRules) out.push_back({std::string(r.id), std::string(r.severity), std::string(r.label)});
  return out;
}

bool IsRule(std::string_view id) { return FindRow(id) != nullptr; }

int SeverityRank(std::string_view severity) {
  if (severity == "info" || severity == "low") return 1;
  if (severity == "medium") return 2;
  if (severity == "high") return 3;
  return kNoSeverity;
}

Event NewEvent(std::string_view detection, std::string_view kind, std::string_view summary,
               std::string_view evidence) {
  Event e{std::string(detection), std::string(kind), std::string(summary), std::string(evidence), ""};
  if (const RuleRow* r = FindRow(detection)) e.severity = r->severity;
  return e;
}

Event Classify(bool remote_access, Event e) {
  const RuleRow* named = nullptr;
  if (!e.detection.empty()) {
    named = FindRow(e.detection);
    if (!named) return e;
  }
  BaseRating cur = RateKind(e.kind, remote_access);
  if (remote_access && SeverityRank(cur.severity) < SeverityRank("medium")) cur.severity = "medium";
  if (named && SeverityRank(named->severity) >= SeverityRank(cur.severity)) cur = {named->id, named->severity};
  // The rating is never below low, so an engine's "info", or a text that is no severity, takes it.
  if (SeverityRank(cur.severity) >= SeverityRank(e.severity)) {
    e.detection = cur.rule;
    e.severity = cur.severity;
  } else {
    e.detection = e.severity == "high" ? "risk.legacy" : "access.interaction";
  }
  return e;
}

}  // namespace sdk
