// The product's names on disk, shared by the service, the dashboard and the installer.
#pragma once

#include <string>
#include <string_view>

namespace branding {

inline constexpr std::string_view kDataFolder = "Vellastone";
// The folder name of installations of the earlier product.
inline constexpr std::string_view kEarlierDataFolder = "Orlenquist";

// The data directory under base: base/"Vellastone", or base/"Orlenquist" when only that one is
// an existing directory (links followed). An empty base gives the relative "Vellastone".
std::string DataDir(std::string_view base);

// The path of a program in dir: dir/name when such a file exists; else, for a name beginning
// "vellastone-", the earlier product's "orlenquist-" file when that exists; else dir/name.
std::string ExistingBinary(std::string_view dir, std::string_view name);

}  // namespace branding
