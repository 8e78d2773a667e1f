#include "binder/socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace binder {

base::Result<base::Fd> OpenBindingDirectory(const std::string& dir, uid_t uid) {
  base::Fd fd(::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
  if (!fd) return base::Fail(base::Error::Sys("open " + dir, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::Error::Sys("stat " + dir, errno));
  if (st.st_uid != uid || (st.st_mode & 077) != 0) {
    return base::Fail("port helper data directory must be private and owned by the approved user");
  }
  return fd;
}

base::Result<base::Fd> ListenBindingSocket(const std::string& name) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::Fail("binding socket path is not a socket");
    (void)::unlink(name.c_str());
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() >= sizeof addr.sun_path) return base::Failf("listen unix {}: socket path too long", name);
  std::memcpy(addr.sun_path, name.data(), name.size());
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::Error::Sys("listen unix " + name + ": socket", errno));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::Error::Sys("listen unix " + name + ": bind", errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    const int err = errno;
    (void)::unlink(name.c_str());
    return base::Fail(base::Error::Sys("listen unix " + name + ": listen", err));
  }
  return fd;
}

base::Status SecureBindingSocket(const std::string& name, uid_t uid) {
  base::Fd fd(::open(name.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return base::Fail(base::Error::Sys("open " + name, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::Error::Sys("stat " + name, errno));
  if (!S_ISSOCK(st.st_mode)) return base::Fail("binding path is not a socket");
  const std::string handle = "/proc/self/fd/" + std::to_string(fd.get());
  if (::chown(handle.c_str(), uid, static_cast<gid_t>(-1)) != 0) {
    return base::Fail(base::Error::Sys("chown " + name, errno));
  }
  if (::chmod(handle.c_str(), 0600) != 0) return base::Fail(base::Error::Sys("chmod " + name, errno));
  return {};
}

}  // namespace binder
