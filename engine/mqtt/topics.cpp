#include "mqtt/topics.h"

namespace mqtt {
namespace {

// The next level of s, removed from s; `last` is set for the final level.
std::string_view NextLevel(std::string_view& s, bool& last) {
  const size_t slash = s.find('/');
  last = slash == std::string_view::npos;
  const std::string_view level = s.substr(0, slash);
  s.remove_prefix(last ? s.size() : slash + 1);
  return level;
}

}  // namespace

bool HasWildcard(std::string_view s) { return s.find_first_of("#+") != std::string_view::npos; }

bool ValidFilter(std::string_view filter) {
  if (filter.empty()) return false;
  bool last = false;
  while (!last) {
    const std::string_view level = NextLevel(filter, last);
    if (level == "#") {
      if (!last) return false;
    } else if (level != "+" && HasWildcard(level)) {
      return false;
    }
  }
  return true;
}

bool Matches(std::string_view filter, std::string_view topic) {
  if (topic.starts_with("$") && (filter.starts_with("#") || filter.starts_with("+"))) return false;
  bool filter_last = false, topic_last = false;
  for (;;) {
    const std::string_view f = NextLevel(filter, filter_last);
    if (f == "#") return true;
    const std::string_view t = NextLevel(topic, topic_last);
    if (f != "+" && f != t) return false;
    if (filter_last || topic_last) {
      // "a/#" also covers its parent "a".
      if (topic_last && !filter_last) return filter == "#";
      return filter_last && topic_last;
    }
  }
}

}  // namespace mqtt
