#include "appupdate/release.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <set>

#include "base/digest.h"
#include "base/file.h"
#include "base/strings.h"

namespace appupdate {
namespace {

constexpr int64_t kMaxArchive = 268435456;

// A directory that every access below resolves inside: ".." cannot climb out of it and a
// symbolic link is followed only while it stays inside (openat2 with RESOLVE_BENEATH).
class ConfinedRoot {
 public:
  static base::Result<ConfinedRoot> Open(const std::string& dir) {
    base::Fd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return base::Fail(base::Error::Sys("open " + dir, errno));
    ConfinedRoot r;
    r.fd_ = std::move(fd);
    return r;
  }

  base::Result<base::Fd> OpenAt(std::string_view rel, int flags, mode_t mode = 0) const {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const std::string path(rel.empty() ? "." : rel);
    for (int attempt = 0;; ++attempt) {
      const long fd = ::syscall(SYS_openat2, fd_.get(), path.c_str(), &how, sizeof how);
      if (fd >= 0) return base::Fd(static_cast<int>(fd));
      // EAGAIN: a rename raced with the lookup.
      if ((errno == EAGAIN || errno == EINTR) && attempt < 8) continue;
      return Failure("open " + path, errno);
    }
  }

  base::Result<struct stat> Lstat(std::string_view rel) const {
    auto parent = OpenAt(ParentOf(rel), O_PATH | O_DIRECTORY);
    if (!parent) return std::unexpected(parent.error());
    struct stat st {};
    const std::string name = base::BaseName(rel);
    if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Failure("lstat " + std::string(rel), errno);
    }
    return st;
  }

  base::Status MkdirAll(std::string_view rel, mode_t mode) const {
    if (rel.empty() || rel == ".") return {};
    std::string prefix;
    for (const auto& part : base::Split(rel, '/')) {
      auto parent = OpenAt(prefix, O_PATH | O_DIRECTORY);
      if (!parent) return std::unexpected(parent.error());
      prefix = prefix.empty() ? part : prefix + "/" + part;
      if (::mkdirat(parent->get(), part.c_str(), mode) != 0 && errno != EEXIST) {
        return Failure("mkdir " + prefix, errno);
      }
    }
    // What exists under the name must be a directory inside the root.
    auto made = OpenAt(prefix, O_PATH | O_DIRECTORY);
    if (!made) return std::unexpected(made.error());
    return {};
  }

  // A new file (an existing one, or a link in its place, is an error) with exactly this mode.
  base::Result<base::Fd> Create(std::string_view rel, mode_t mode) const {
    auto fd = OpenAt(rel, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (!fd) return fd;
    if (::fchmod(fd->get(), mode) != 0) return Failure("chmod " + std::string(rel), errno);
    return fd;
  }

 private:
  static std::string ParentOf(std::string_view rel) {
    const size_t at = rel.rfind('/');
    return at == std::string_view::npos ? "." : std::string(rel.substr(0, at));
  }
  static std::unexpected<base::Error> Failure(const std::string& what, int err) {
    if (err == EXDEV) return base::Fail(base::Error(what + ": path escapes the release directory", err));
    return base::Fail(base::Error::Sys(what, err));
  }

  base::Fd fd_;
};

// Streams up to limit + 1 bytes from read(buf, n) into the hasher and, when out is valid, into out.
template <class Read>
base::Result<int64_t> Copy(Read read, int64_t limit, base::Sha256Hasher& hasher, int out) {
  char buf[65536];
  int64_t total = 0;
  while (total <= limit) {
    const int64_t want = std::min<int64_t>(sizeof buf, limit + 1 - total);
    auto n = read(buf, static_cast<size_t>(want));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    hasher.Update(buf, static_cast<size_t>(*n));
    if (out >= 0) VS_TRY(base::WriteAll(out, std::string_view(buf, static_cast<size_t>(*n))));
    total += *n;
  }
  return total;
}

auto FdReader(int fd) {
  return [fd](char* buf, size_t n) -> base::Result<int64_t> {
    for (;;) {
      const ssize_t r = ::read(fd, buf, n);
      if (r >= 0) return static_cast<int64_t>(r);
      if (errno != EINTR) return base::Fail(base::Error::Sys("read", errno));
    }
  };
}

std::string ZipError(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return "zip: " + base::ToLower(text);
}

// A plain file by the mode its header carries: no directory, link, device, pipe or socket.
bool RegularEntry(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return false;
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X: {
      const mode_t type = (attributes >> 16) & S_IFMT;
      return type == 0 || type == S_IFREG;
    }
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_MVS:
    case ZIP_OPSYS_VFAT:
      return (attributes & 0x10) == 0;  // the MS-DOS directory attribute
    default:
      return true;
  }
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

}  // namespace

std::string UpdatesDir(const std::string& data_dir) { return base::JoinPath(data_dir, "app-updates"); }

std::string ReleaseDir(const std::string& data_dir, int64_t build) {
  return base::JoinPath(UpdatesDir(data_dir), "releases/" + std::to_string(build));
}

base::Result<FileHash> HashFile(const std::string& path, int64_t limit) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::Error::Sys("open " + path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return base::Fail("expected regular release file");
  base::Sha256Hasher hasher;
  auto n = Copy(FdReader(fd.get()), limit, hasher, -1);
  if (!n) return std::unexpected(n.error());
  if (*n > limit) return base::Fail("file exceeds release limit");
  return FileHash{hasher.Hex(), *n};
}

base::Status VerifyFile(const std::string& root, std::string_view path, std::string_view sha256, int64_t length,
                        bool executable) {
  if (!SafePath(path)) return base::Fail("unsafe release path");
  auto dir = ConfinedRoot::Open(root);
  if (!dir) return std::unexpected(dir.error());
  auto st = dir->Lstat(path);
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode) || (executable && (st->st_mode & 0111) == 0)) {
    return base::Fail("invalid release file: " + std::string(path));
  }
  auto fd = dir->OpenAt(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::unexpected(fd.error());
  base::Sha256Hasher hasher;
  auto n = Copy(FdReader(fd->get()), length, hasher, -1);
  if (!n) return std::unexpected(n.error());
  if (*n != length || hasher.Hex() != sha256)
    return base::Fail("release file verification failed: " + std::string(path));
  return {};
}

base::Status Extract(const std::string& archive, const std::string& destination, const Artifact& description) {
  auto sum = HashFile(archive, kMaxArchive);
  if (!sum) return std::unexpected(sum.error());
  if (sum->sha256 != description.sha256 || sum->length != description.length) {
    return base::Fail("download hash or length does not match the signed release");
  }
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  // libzip refuses an archive that names an entry twice when it reads the directory.
  if (!za && code == ZIP_ER_EXISTS) return base::Fail("invalid release archive entry");
  if (!za) return base::Fail(ZipError(code));
  const zip_int64_t entries = zip_get_num_entries(za.get(), 0);
  if (entries < 0 || static_cast<size_t>(entries) != description.files.size()) {
    return base::Fail("release file list differs from signed manifest");
  }
  VS_TRY(base::MkdirAll(destination, 0700));
  auto root = ConfinedRoot::Open(destination);
  if (!root) return std::unexpected(root.error());

  std::set<std::string> seen;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(entries); ++i) {
    const char* raw_name = zip_get_name(za.get(), i, ZIP_FL_ENC_RAW);
    const std::string name = raw_name != nullptr ? raw_name : "";
    auto listed = description.files.find(name);
    zip_stat_t st;
    zip_stat_init(&st);
    if (listed == description.files.end() || seen.contains(name) || !SafePath(name) || !RegularEntry(za.get(), i) ||
        zip_stat_index(za.get(), i, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
        st.size != static_cast<zip_uint64_t>(listed->second.length)) {
      return base::Fail("invalid release archive entry");
    }
    seen.insert(name);
    const File& want = listed->second;
    VS_TRY(root->MkdirAll(base::DirName(name) == "." ? "" : base::DirName(name), 0700));
    auto out = root->Create(name, want.executable ? 0700 : 0600);
    if (!out) return std::unexpected(out.error());

    zip_file_t* entry = zip_fopen_index(za.get(), i, 0);
    if (entry == nullptr) return base::Fail(ZipError(zip_error_code_zip(zip_get_error(za.get()))));
    base::Sha256Hasher hasher;
    auto copied = Copy(
        [entry](char* buf, size_t n) -> base::Result<int64_t> {
          const zip_int64_t r = zip_fread(entry, buf, n);
          if (r < 0) return base::Fail(ZipError(zip_error_code_zip(zip_file_get_error(entry))));
          return static_cast<int64_t>(r);
        },
        want.length, hasher, out->get());
    const int closed = zip_fclose(entry);
    if (!copied) return std::unexpected(copied.error());
    if (closed != 0) return base::Fail(ZipError(closed));
    if (::fsync(out->get()) != 0) return base::Fail(base::Error::Sys("sync " + name, errno));
    if (::close(out->release()) != 0) return base::Fail(base::Error::Sys("close " + name, errno));
    if (*copied != want.length || hasher.Hex() != want.sha256) return base::Fail("extracted release hash mismatch");
  }
  return {};
}

}  // namespace appupdate
