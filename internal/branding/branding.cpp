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

}  // namespace branding
