// Files and descriptors: an owning descriptor, bounded reads and the private atomic write.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Owns one descriptor and closes it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An advisory lock (flock) held on an open file until Release() or destruction. The file stays
// in place.
class LockedFile {
 public:
  LockedFile() = default;
  explicit LockedFile(Fd fd) : fd_(std::move(fd)) {}
  LockedFile(LockedFile&&) = default;
  LockedFile& operator=(LockedFile&& o) noexcept {
    if (this != &o) {
      Release();
      fd_ = std::move(o.fd_);
    }
    return *this;
  }
  ~LockedFile() { Release(); }
  // Unlocks and closes the file; later calls do nothing.
  void Release();
  bool Held() const { return fd_.Valid(); }

 private:
  Fd fd_;
};

// Takes an exclusive lock on the open file without waiting; errno's error on failure.
Result<LockedFile> LockExclusive(Fd fd);

std::string JoinPath(std::string_view a, std::string_view b);
// The directory part of path ("." when it has none) and its last element.
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

// The path made absolute against the working directory and cleaned lexically ("a/../b" is "b").
std::string AbsPath(std::string_view path);
std::string CleanPath(std::string_view path);
// The absolute path with every symbolic link resolved; fails when a part does not exist.
Result<std::string> RealPath(const std::string& path);

// stat(2) and lstat(2) as results; the error keeps errno (ENOENT for a missing path).
Result<struct stat> Stat(const std::string& path);
Result<struct stat> Lstat(const std::string& path);
bool Exists(const std::string& path);

// Creates the directory and its missing parents with mode (applied to the ones created).
Status MkdirAll(const std::string& path, mode_t mode);

// Reads at most limit bytes of the file; a longer file fails with too_large.
Result<std::string> ReadFileLimited(const std::string& path, size_t limit, std::string_view too_large);
// Reads at most limit bytes from fd until its end; more fails with too_large.
Result<std::string> ReadAllLimited(int fd, size_t limit, std::string_view too_large);
// Writes all of data, retrying short writes and interruptions.
Status WriteAll(int fd, std::string_view data);

struct AtomicOptions {
  std::string temp_prefix = ".write-";
  mode_t mode = 0600;
  mode_t dir_mode = 0700;
  bool sync = true;  // flush the file before the rename and the directory after it
};

// Writes data to path through a temporary file in the same directory and a rename, so that the
// path holds either the old or the new content; the temporary file never stays behind.
Status WriteFileAtomic(const std::string& path, std::string_view data, const AtomicOptions& opts = {});

}  // namespace base
