#include "applifecycle/applifecycle.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include <fmt/format.h>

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

bool NoRoom(const base::Error& err) { return err.Sys() == ENOSPC || err.Sys() == EDQUOT; }

bool DiskNearlyFull(const std::string& data_dir) {
  constexpr uint64_t kRoom = 1 << 20;
  struct statvfs vfs {};
  return ::statvfs(data_dir.c_str(), &vfs) == 0 && uint64_t{vfs.f_bavail} * vfs.f_frsize < kRoom;
}

std::string FullDiskRefusal(const std::string& data_dir) {
  return fmt::format("the disk that holds the data folder {} is full: free some space on it and start again",
                     base::AbsPath(data_dir));
}

base::Status MarkStopped(const std::string& data_dir) {
  const std::string marker = base::JoinPath(data_dir, "service.disabled");
  const base::AtomicOptions options{.temp_prefix = ".service-disabled-"};
  auto written = base::WriteFileAtomic(marker, "Stopped from Vellastone\n", options);
  if (written || !NoRoom(written.error())) return written;
  return base::WriteFileAtomic(marker, "", options);
}

}  // namespace applifecycle
