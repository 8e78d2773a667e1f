#include "core/alerts/policy.h"

namespace core {

std::vector<sdk::Rule> AlertRules() {
  std::vector<sdk::Rule> rules = {
      {"inventory.port-open", "info", "Open port discovered"},
      {"external.port-open", "medium", "Port reachable from the internet"},
      {"external.scan-complete", "info", "External scan completed"},
  };
  for (auto& rule : sdk::Rules()) rules.push_back(std::move(rule));
  return rules;
}

int SeverityRank(std::string_view severity) {
  if (severity == "info") return 0;
  if (severity == "low") return 1;
  if (severity == "medium") return 2;
  if (severity == "high") return 3;
  return kUnranked;
}

std::string NormalizeThreshold(std::string_view threshold) {
  if (threshold == "info" || threshold == "low" || threshold == "high") return std::string(threshold);
  return "medium";
}

bool MeetsAlertThreshold(std::string_view severity, std::string_view threshold) {
  const int rank = SeverityRank(severity);
  return rank != kUnranked && rank >= SeverityRank(NormalizeThreshold(threshold));
}

}  // namespace core
