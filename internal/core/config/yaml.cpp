#include "core/config/yaml.h"

#include <algorithm>
#include <charconv>
#include <set>

namespace core::yaml {
namespace detail {

bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return false;
  const std::string lower = base::ToLower(s);
  static const std::set<std::string, std::less<>> kWords = {"null", "~",   "true", "false", "yes", "no",
                                                            "on",   "off", "y",    "n",     ".inf", ".nan"};
  if (kWords.contains(lower)) return true;
  const char first = (s[0] == '-' || s[0] == '+') && s.size() > 1 ? s[1] : s[0];
  return (first >= '0' && first <= '9') || first == '.';
}

void WriteString(YAML::Emitter& e, std::string_view s) {
  const std::string text = base::ToValidUTF8(s);
  if (NeedsQuotes(text)) e << YAML::DoubleQuoted;
  e << text;
}

int Line(const YAML::Node& n) { return n.Mark().is_null() ? 0 : n.Mark().line + 1; }

std::string Describe(const YAML::Node& n) {
  if (n.IsScalar()) return base::Quote(n.Scalar().substr(0, 64));
  if (n.IsSequence()) return "a list";
  if (n.IsMap()) return "a mapping";
  return "null";
}

// Quoted scalars are texts, never numbers or booleans.
bool Plain(const YAML::Node& n) { return n.IsScalar() && n.Tag() != "!"; }

std::optional<bool> ParseBool(const YAML::Node& n) {
  if (!Plain(n)) return std::nullopt;
  const std::string s = base::ToLower(n.Scalar());
  if (s == "true" || s == "yes" || s == "on" || s == "y") return true;
  if (s == "false" || s == "no" || s == "off" || s == "n") return false;
  return std::nullopt;
}

std::optional<int64_t> ParseInt(const YAML::Node& n) {
  if (!Plain(n)) return std::nullopt;
  std::string_view s = n.Scalar();
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace detail

void Decoder::FinishRecord() {
  if (Failed() || !state_.strict || !node_.IsMap()) return;
  std::set<std::string> seen;
  for (auto it = node_.begin(); it != node_.end(); ++it) {
    const std::string key = it->first.Scalar();
    if (!it->first.IsScalar() || std::find(known_.begin(), known_.end(), key) == known_.end()) {
      return Fail(it->first, fmt::format("unknown field {}", base::Quote(path_.empty() ? key : path_ + "." + key)));
    }
    if (!seen.insert(key).second) return Fail(it->first, fmt::format("key {} given twice", base::Quote(key)));
  }
}

}  // namespace core::yaml
