#include "core/config/redact.h"

#include <functional>

#include <re2/re2.h>

#include "base/strings.h"

namespace core {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

// Replaces every leftmost-first match of re in text with what replace makes of its groups.
std::string ReplaceAll(const re2::RE2& re, std::string_view text,
                       const std::function<std::string(const re2::StringPiece* groups)>& replace) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  std::string out;
  size_t pos = 0;
  size_t copied = 0;
  while (pos <= text.size() && re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, groups.data(), n)) {
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    out.append(text.substr(copied, start - copied));
    out.append(replace(groups.data()));
    copied = end;
    pos = end > start ? end : end + 1;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

const SecretPatterns& Patterns() {
  static const re2::RE2 header(R"((?i)(authorization|proxy-authorization|cookie|set-cookie|x-api-key)[ \t]*:[ \t]*[^\r\n]+)");
  static const re2::RE2 assignment(
      R"((?i)((?:password|passwd|pwd|(?:access[_-]?|refresh[_-]?)?token|secret|api[_-]?key|auth_response)["']?\s*[=:]\s*)("(?:\\.|[^"\\])*"|'(?:\\.|[^'\\])*'|\[redacted\]|[^\s&;,}\]]+))");
  static const re2::RE2 element(R"((?i)(<(?:[\w.-]+:)?(?:password|passwd|token|secret|userName)(?:\s+[^>]*)?>)[^<]*(</[^>]+>))");
  static const re2::RE2 address(R"((?i)((?:https?|rtsps?)://)[^\s/@:]+:[^\s/@]+@)");
  static const SecretPatterns patterns{header, assignment, element, address};
  return patterns;
}

std::string Redact(std::string_view text) {
  std::string s;
  if (text.size() > kRedactLimit) {
    s = base::ToValidUTF8(text.substr(0, kRedactLimit));
    s += " [truncated]";
  } else {
    s = base::ToValidUTF8(text);
  }
  const auto& p = Patterns();
  s = ReplaceAll(p.header, s, [](const re2::StringPiece* g) { return std::string(g[1]) + ": " + std::string(kRedacted); });
  s = ReplaceAll(p.assignment, s, [](const re2::StringPiece* g) {
    const re2::StringPiece value = g[2];
    std::string out(g[1]);
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'')) {
      out.push_back(value[0]);
      out += kRedacted;
      out.push_back(value[0]);
    } else {
      out += kRedacted;
    }
    return out;
  });
  s = ReplaceAll(p.element, s, [](const re2::StringPiece* g) { return std::string(g[1]) + std::string(kRedacted) + std::string(g[2]); });
  s = ReplaceAll(p.address, s, [](const re2::StringPiece* g) { return std::string(g[1]) + std::string(kRedacted) + "@"; });
  return s;
}

}  // namespace core
