#include "instance/instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace instance {

base::Result<base::LockedFile> Lock(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::Fail(base::Error::Sys(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::getuid() || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
      st.st_nlink != 1) {
    return base::Fail("instance lock must be a private regular file owned by this account");
  }
  auto held = base::LockExclusive(std::move(fd));
  if (!held) return base::Fail(std::move(held).error().Wrap("another Vellastone instance owns this profile"));
  return held;
}

}  // namespace instance
