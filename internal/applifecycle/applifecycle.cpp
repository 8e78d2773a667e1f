#include "applifecycle/applifecycle.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/file.h"

namespace applifecycle {

bool UpdateBlocksStart(const std::string& data_dir, base::Time now) {
  struct stat st {};
  if (::lstat(base::JoinPath(data_dir, "native-update.pending").c_str(), &st) != 0 && errno == ENOENT) return false;
  const std::string resume = base::JoinPath(data_dir, "native-update.resume");
  if (::lstat(resume.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_size > 64) {
    return true;
  }
  auto text = base::ReadFileLimited(resume, 64, "resume marker too large");
  if (!text) return true;
  auto when = base::Time::Parse(*text);
  if (!when) return true;
  const auto age = now.Sub(*when);
  return age.count() < 0 || age > std::chrono::seconds(120);
}

}  // namespace applifecycle
