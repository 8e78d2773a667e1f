#include "branding/branding.h"

#include <sys/stat.h>

#include "base/file.h"

namespace branding {
namespace {

bool IsDirectory(const std::string& path) {
  const auto st = base::Stat(path);
  return st && S_ISDIR(st->st_mode);
}

}  // namespace

std::string DataDir(std::string_view base) {
  const std::string current = base::JoinPath(base, kDataFolder);
  if (IsDirectory(current)) return current;
  const std::string earlier = base::JoinPath(base, kEarlierDataFolder);
  return IsDirectory(earlier) ? earlier : current;
}

std::string ExistingBinary(std::string_view dir, std::string_view name) {
  const std::string path = base::JoinPath(dir, name);
  constexpr std::string_view kPrefix = "vellastone-";
  if (base::Exists(path) || !name.starts_with(kPrefix)) return path;
  const std::string earlier = base::JoinPath(dir, "orlenquist-" + std::string(name.substr(kPrefix.size())));
  return base::Exists(earlier) ? earlier : path;
}

}  // namespace branding
