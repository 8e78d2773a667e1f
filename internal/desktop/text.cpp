#include <re2/re2.h>

#include "base/strings.h"
#include "desktop/desktop.h"

namespace desktop {

const re2::RE2& IncidentIDPattern() {
  static const re2::RE2 pattern("^[a-f0-9]{24}$");
  return pattern;
}

bool ValidTarget(std::string_view target) {
  if (target == "notifications" || target == "decoys") return true;
  constexpr std::string_view kIncident = "incident/";
  return target.starts_with(kIncident) && re2::RE2::FullMatch(target.substr(kIncident.size()), IncidentIDPattern());
}

std::string Fragment(std::string_view target) {
  return ValidTarget(target) ? "#" + std::string(target) : "";
}

std::string Text(std::string_view text, size_t limit) {
  static const re2::RE2 hidden("[\\p{Cc}\\p{Cf}]");
  static const re2::RE2 blanks("[\\s\\p{Z}]+");
  std::string s = base::ToValidUTF8(text);
  re2::RE2::GlobalReplace(&s, hidden, " ");
  re2::RE2::GlobalReplace(&s, blanks, " ");
  const std::string_view trimmed = base::TrimSpace(s);

  size_t count = 0, cut = 0;
  for (size_t pos = 0; pos < trimmed.size(); ++count) {
    if (count + 1 == limit) cut = pos;  // the first limit - 1 characters end here
    size_t len = 1;
    base::DecodeRune(trimmed, pos, len);
    pos += len;
  }
  if (count <= limit) return std::string(trimmed);
  if (limit == 0) return "";
  return std::string(trimmed.substr(0, cut)) + "\u2026";
}

}  // namespace desktop
