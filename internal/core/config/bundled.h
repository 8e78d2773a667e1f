// The read-only files carried inside the programs, by name: the module catalog
// "modules.yaml", the earlier package defaults "module-defaults-<version>.json", the catalog's
// engines "<engineRef>.wasm.gz" and their integrity list "engines.json".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// The content of the carried file of that name; nullopt when there is none.
std::optional<std::string_view> BundledFile(std::string_view name);
// The names of the carried files that begin with prefix and end with suffix, in name order.
std::vector<std::string> BundledNames(std::string_view prefix = "", std::string_view suffix = "");

}  // namespace core
