#include "engineipc/validate.h"

#include "base/json.h"
#include "base/strings.h"
#include "engineipc/routing.h"

namespace engineipc {

base::Status ValidateEvent(std::string_view detection, std::string_view kind, std::string_view summary,
                           std::string_view evidence, std::string_view severity) {
  if (!detection.empty() && !sdk::IsRule(detection)) return base::Fail("unknown engine detection rule");
  if (detection.starts_with("risk.") && base::TrimSpace(evidence).empty()) {
    return base::Fail("risk detections require supporting evidence");
  }
  if (!IsLowerName(kind) || summary.empty() || summary.size() > kMaxSummary || evidence.size() > kMaxEvidence) {
    return base::Fail("invalid engine event fields");
  }
  if (severity != "info" && severity != "low" && severity != "medium" && severity != "high") {
    return base::Fail("invalid engine event severity");
  }
  return {};
}

base::Status ValidateEvent(const sdk::Event& e) {
  return ValidateEvent(e.detection, e.kind, e.summary, e.evidence, e.severity);
}

base::Status ValidateSimulation(std::string_view raw) {
  if (raw.empty()) return {};
  const size_t first = raw.find_first_not_of(" \t\r\n");
  if (raw.size() > kMaxSimulation || first == std::string_view::npos || raw[first] != '{' ||
      !base::json::Parse(raw)) {
    return base::Fail("invalid or oversized simulation state");
  }
  return {};
}

base::Status ValidateOutput(const sdk::Output& out) {
  if (out.passive) {
    const std::string& action = out.passive->action;
    if (action != "listen" && action != "send" && action != "receive" && action != "close") {
      return base::Fail("invalid passive action");
    }
    if (out.passive->data.size() > kMaxPassivePayload || (action != "send" && !out.passive->data.empty()) ||
        out.close) {
      return base::Fail("invalid passive payload");
    }
  }
  if (out.frames.size() > kMaxOutputFrames) return base::Fail("too many response frames");
  size_t bytes = out.data.size();
  int64_t delay = 0;
  for (const sdk::Frame& f : out.frames) {
    if (f.data.empty() || f.delayMs < 0 || f.delayMs > kMaxFrameDelayMs) return base::Fail("invalid response frame");
    bytes += f.data.size();
    delay += f.delayMs;
  }
  if (bytes > kMaxOutputBytes || delay > kMaxTotalDelayMs) return base::Fail("response frame budget exceeded");
  VS_TRY(ValidateSimulation(out.simulation));
  if (out.events.size() > kMaxOutputEvents || out.data.size() > kMaxOutputBytes || out.state.size() > kMaxOutputBytes) {
    return base::Fail("engine output limits exceeded");
  }
  for (const sdk::Event& e : out.events) VS_TRY(ValidateEvent(e));
  return {};
}

}  // namespace engineipc
