#include "base/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/random.h"
#include "base/strings.h"

namespace base {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void LockedFile::Release() {
  if (fd_) {
    ::flock(fd_.get(), LOCK_UN);
    fd_.reset();
  }
}

Result<LockedFile> LockExclusive(Fd fd) {
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Fail(Error::Sys(errno));
  return LockedFile(std::move(fd));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out.append(b.front() == '/' ? b.substr(1) : b);
  return out;
}

std::string DirName(std::string_view path) {
  const size_t at = path.rfind('/');
  if (at == std::string_view::npos) return ".";
  if (at == 0) return "/";
  return std::string(path.substr(0, at));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t at = path.rfind('/');
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  for (const std::string& p : Split(path, '/')) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(p);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return CleanPath(path);
  return CleanPath(JoinPath(cwd, path));
}

Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return Fail(Error::Sys("realpath " + path, errno));
  return std::string(buf);
}

Result<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::Sys("stat " + path, errno));
  return st;
}

Result<struct stat> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::Sys("lstat " + path, errno));
  return st;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail("mkdir: empty path");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::Sys("mkdir " + path, ENOTDIR));
  }
  const std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    VS_TRY(MkdirAll(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(Error::Sys("mkdir " + path, errno));
  return {};
}

Result<std::string> ReadAllLimited(int fd, size_t limit, std::string_view too_large) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys("read", errno));
    }
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > limit) return Fail(std::string(too_large));
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadFileLimited(const std::string& path, size_t limit, std::string_view too_large) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Error::Sys("open " + path, errno));
  return ReadAllLimited(fd.get(), limit, too_large);
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, const AtomicOptions& opts) {
  const std::string dir = DirName(path);
  VS_TRY(MkdirAll(dir, opts.dir_mode));
  std::string temp;
  Fd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temp = JoinPath(dir, opts.temp_prefix + NewID());
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, opts.mode));
    if (!fd && errno != EEXIST) return Fail(Error::Sys("open " + temp, errno));
  }
  if (!fd) return Fail(Error::Sys("open " + temp, EEXIST));
  auto fail = [&](Error err) -> Status {
    fd.reset();
    ::unlink(temp.c_str());
    return Fail(std::move(err));
  };
  if (::fchmod(fd.get(), opts.mode) != 0) return fail(Error::Sys("chmod " + temp, errno));
  if (auto w = WriteAll(fd.get(), data); !w) return fail(w.error().Wrap(temp));
  if (opts.sync && ::fsync(fd.get()) != 0) return fail(Error::Sys("sync " + temp, errno));
  if (::close(fd.release()) != 0) return fail(Error::Sys("close " + temp, errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(Error::Sys("rename " + path, errno));
  if (opts.sync) {
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d) ::fsync(d.get());
  }
  return {};
}

}  // namespace base
