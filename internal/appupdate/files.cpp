#include "appupdate/files.h"

#include <fcntl.h>

#include <cerrno>

namespace appupdate {

constexpr size_t kRecordLimit = 524288;

base::Status AtomicBytes(const std::string& path, std::string_view bytes) {
  return base::WriteFileAtomic(path, bytes, {.temp_prefix = ".write-"});
}

base::Result<std::string> ReadRecordBytes(const std::string& path) {
  return base::ReadFileLimited(path, kRecordLimit, "update record exceeds limit");
}

base::Result<base::LockedFile> Lock(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return base::Fail("another update is already running");
  auto held = base::LockExclusive(std::move(fd));
  if (!held) return base::Fail("another update is already running");
  return held;
}

}  // namespace appupdate
