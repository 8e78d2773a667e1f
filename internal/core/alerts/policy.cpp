#include "alerts/policy.h"

namespace core {

int SeverityRank(std::string_view severity) {
  if (severity == "info") return 0;
  if (severity == "low") return 1;
  if (severity == "medium") return 2;
  if (severity == "high") return 3;
  return -1;
}

std::string NormalizeThreshold(std::string_view threshold) {
  if (threshold == "info" || threshold == "low" || threshold == "high") return std::string(threshold);
  return "medium";
}

bool MeetsAlertThreshold(std::string_view severity, std::string_view threshold) {
  const int rank = SeverityRank(severity);
  return rank >= 0 && rank >= SeverityRank(NormalizeThreshold(threshold));
}

}  // namespace core
