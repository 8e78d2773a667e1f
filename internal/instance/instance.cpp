#include "instance/instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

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
  if (held) return held;
  constexpr std::string_view kOwned = "another Vellastone instance owns this profile";
  // A lock that is held says all there is to say; the system's words for it would only puzzle.
  if (held.error().Sys() == EWOULDBLOCK) return base::Fail(base::Error(std::string(kOwned), EWOULDBLOCK));
  return base::Fail(std::move(held).error().Wrap(kOwned));
}

}  // namespace instance
