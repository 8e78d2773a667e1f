// The table that the build step (bundle.cmake) generates.
#pragma once

#include <span>
#include <string_view>

namespace core::detail {

struct BundledEntry {
  std::string_view name;
  std::string_view data;
};

std::span<const BundledEntry> BundledEntries();

}  // namespace core::detail
