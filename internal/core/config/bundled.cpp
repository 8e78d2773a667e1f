#include "core/config/bundled.h"

#include <algorithm>

#include "core/config/bundled_table.h"

namespace core {
namespace {

const std::vector<detail::BundledEntry>& Sorted() {
  static const std::vector<detail::BundledEntry> sorted = [] {
    const auto entries = detail::BundledEntries();
    std::vector<detail::BundledEntry> v(entries.begin(), entries.end());
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return v;
  }();
  return sorted;
}

}  // namespace

std::optional<std::string_view> BundledFile(std::string_view name) {
  const auto& entries = Sorted();
  const auto it = std::lower_bound(entries.begin(), entries.end(), name,
                                   [](const detail::BundledEntry& e, std::string_view n) { return e.name < n; });
  if (it == entries.end() || it->name != name) return std::nullopt;
  return it->data;
}

std::vector<std::string> BundledNames(std::string_view prefix, std::string_view suffix) {
  std::vector<std::string> names;
  for (const auto& e : Sorted()) {
    if (e.name.starts_with(prefix) && e.name.ends_with(suffix) && e.name.size() >= prefix.size() + suffix.size())
      names.emplace_back(e.name);
  }
  return names;
}

}  // namespace core
