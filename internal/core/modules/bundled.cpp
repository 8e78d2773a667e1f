#include "core/modules/bundled.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <optional>

#include "base/digest.h"
#include "base/file.h"
#include "base/json.h"
#include "base/memory.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/config/bundled.h"
#include "core/config/validate.h"
#include "engineipc/frame.h"

namespace core {
namespace {

constexpr int64_t kMaxEngine = engineipc::kMaxArtifactFrame;

// True when path is a regular file of exactly size bytes whose SHA-256 is sha256.
bool AlreadyInstalled(const std::string& path, int64_t size, const std::string& sha256) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) return false;
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  base::Sha256Hasher h;
  char buf[65536];
  int64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += n;
    if (total > size) return false;
    h.Update(buf, static_cast<size_t>(n));
  }
  return total == size && h.Hex() == sha256;
}

}  // namespace

std::string BundledEnginePath(const std::string& data_dir, const Module& m) {
  const std::string name = m.engineRef.empty() ? m.id : m.engineRef;
  if (!IsBuiltinEngine(name)) return "";
  return base::JoinPath(data_dir, "bundled/" + name + ".wasm");
}

std::string ProfileEngineFile(const std::string& data_dir, const Module& m) {
  return m.engineFile.empty() ? BundledEnginePath(data_dir, m) : m.engineFile;
}

void NormalizeEngines(Config& cfg) {
  for (Module& m : cfg.modules) {
    if (const std::string_view replacement = LegacyEngineReplacement(m.engine); !replacement.empty()) {
      m.engine = "wasm";
      m.engineRef = replacement;
      m.engineFile.clear();
    }
    if (m.engine == "wasm" && m.engineRef.empty() && m.engineFile.empty() && IsBuiltinEngine(m.id)) {
      m.engineRef = m.id;
    }
    if (m.engineRef == "ssh") {
      for (auto& e : m.endpoints) {
        if (e.transport == "tcp") e.transport = "ssh";
      }
    }
  }
}

base::Result<std::map<std::string, BundledEngine>> BundledEngineList() {
  const auto text = BundledFile("engines.json");
  if (!text) return base::Fail("bundled engine list is missing");
  std::map<std::string, BundledEngine> list;
  if (auto ok = base::json::Decode(*text, list); !ok) return std::unexpected(ok.error().Wrap("bundled engine list"));
  return list;
}

base::Status InstallBundledEngine(const std::string& dir, const std::string& name, int64_t size,
                                  const std::string& sha256) {
  std::string digest;
  if (!base::HexDecode(sha256, digest) || digest.size() != 32 || size < 1 || size > kMaxEngine) {
    return base::Fail("invalid bundled engine integrity record");
  }
  const std::string target = base::JoinPath(dir, name);
  if (AlreadyInstalled(target, size, sha256)) return {};
  const auto packed = BundledFile(name + ".gz");
  if (!packed) return base::Failf("open {}.gz: no such file or directory", name);

  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return base::Fail("gzip: cannot start decompression");
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed->data()));
  z.avail_in = static_cast<uInt>(packed->size());
  // The carried copy is read once per installation; its pages need not stay with the process.
  struct Drop {
    std::string_view data;
    ~Drop() { base::DropCarriedPages(data); }
  } drop{*packed};

  const std::string temp = base::JoinPath(dir, "." + name + "-" + base::NewID());
  base::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return base::Fail(base::Error::Sys("create " + temp, errno));
  struct Remove {
    const std::string& path;
    bool keep = false;
    ~Remove() {
      if (!keep) ::unlink(path.c_str());
    }
  } remove{temp};

  base::Sha256Hasher h;
  int64_t total = 0;
  char buf[65536];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) return base::Fail("gzip: invalid compressed data");
    const size_t n = sizeof buf - z.avail_out;
    total += static_cast<int64_t>(n);
    if (total > size) break;
    h.Update(buf, n);
    VS_TRY(base::WriteAll(fd.get(), std::string_view(buf, n)));
    if (rc == Z_STREAM_END) break;
  }
  if (total != size || h.Hex() != sha256) return base::Fail("bundled engine failed integrity verification");
  if (::fsync(fd.get()) != 0) return base::Fail(base::Error::Sys("sync " + temp, errno));
  if (::close(fd.release()) != 0) return base::Fail(base::Error::Sys("close " + temp, errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return base::Fail(base::Error::Sys("rename " + target, errno));
  remove.keep = true;
  return {};
}

base::Status InstallBundledEngines(const std::string& data_dir) {
  const std::string dir = base::JoinPath(data_dir, "bundled");
  VS_TRY(base::MkdirAll(dir, 0700));
  auto list = BundledEngineList();
  if (!list) return std::unexpected(list.error());
  for (const Module& m : CatalogModules()) {
    const auto entry = list->find(m.engineRef + ".wasm");
    if (entry == list->end()) return base::Fail("bundled module " + m.id + " is missing");
    if (auto ok = InstallBundledEngine(dir, entry->first, entry->second.size, entry->second.sha256); !ok) {
      return base::Fail(ok.error().Wrap("bundled module " + m.id));
    }
  }
  return {};
}

namespace {

// An absolute engine path of a data directory's own files, as it lies in data_dir: empty for the
// built-in engine, which a profile names by its engineRef; nullopt for any other path.
std::optional<std::string> MovedEnginePath(const Module& m, const std::string& path, const std::string& data_dir) {
  const std::string release = "/modules/" + m.id + "/" + m.version + "/engine.wasm";
  if (IsBuiltinEngine(m.engineRef) && path.ends_with("/bundled/" + m.engineRef + ".wasm")) return "";
  if (path.ends_with(release)) return base::JoinPath(data_dir, release.substr(1));
  const std::string name = base::BaseName(path);
  if (IsBuiltinEngine(m.engineRef) && base::BaseName(base::DirName(path)) == "bundled-pins" &&
      name.starts_with(m.engineRef + "-") && name.ends_with(".wasm")) {
    return base::JoinPath(data_dir, "bundled-pins/" + name);
  }
  return std::nullopt;
}

}  // namespace

void NormalizeStoredEnginePaths(Config& cfg, const std::string& data_dir) {
  for (Module& m : cfg.modules) {
    if (m.engineFile.empty()) continue;
    if (m.engineFile.starts_with("/")) {
      if (auto moved = MovedEnginePath(m, base::CleanPath(m.engineFile), data_dir)) m.engineFile = *moved;
      continue;
    }
    std::string expected;
    if (IsBuiltinEngine(m.engineRef)) {
      expected = "bundled/" + m.engineRef + ".wasm";
    } else if (m.engineRef.empty()) {
      expected = "modules/" + m.id + "/" + m.version + "/engine.wasm";
    } else {
      continue;
    }
    const std::string cleaned = base::CleanPath(m.engineFile);
    if (cleaned != expected && !cleaned.ends_with("/" + expected)) continue;
    m.engineFile = IsBuiltinEngine(m.engineRef) ? "" : base::JoinPath(data_dir, expected);
  }
}

base::Status PreserveBundledPins(Config& cfg, const std::string& data_dir) {
  std::map<std::string, std::string> catalog_versions;
  for (const Module& c : CatalogModules()) catalog_versions[c.id] = c.version;
  for (Module& m : cfg.modules) {
    const std::string installed = BundledEnginePath(data_dir, m);
    if (!m.pinned || !IsBuiltinEngine(m.engineRef) || (!m.engineFile.empty() && m.engineFile != installed)) continue;
    const std::string pins = base::JoinPath(data_dir, "bundled-pins");
    auto st = base::Lstat(installed);
    if (!st && st.error().Sys() == ENOENT) {
      const auto catalog = catalog_versions.find(m.id);
      if (catalog == catalog_versions.end() || catalog->second != m.version) {
        m.engineFile = base::JoinPath(pins, m.engineRef + "-unavailable.wasm");
      }
      continue;
    }
    if (!st) return std::unexpected(st.error());
    if (!S_ISREG(st->st_mode) || st->st_size < 8 || st->st_size > kMaxEngine) {
      return base::Failf("invalid pinned engine {}", m.id);
    }
    auto bytes = base::ReadFileLimited(installed, kMaxEngine, "too large");
    if (!bytes) return base::Failf("cannot preserve pinned engine {}", m.id);
    const std::string copy = base::JoinPath(pins, m.engineRef + "-" + base::Sha256Hex(*bytes) + ".wasm");
    VS_TRY(base::WriteFileAtomic(copy, *bytes, {.temp_prefix = ".pin-"}));
    m.engineFile = copy;
  }
  return {};
}

base::Status VerifyPreservedEngine(const std::string& data_dir, const std::string& path) {
  if (base::DirName(path) != base::JoinPath(data_dir, "bundled-pins")) return {};
  const std::string name = base::BaseName(path);
  constexpr size_t kDigest = 64, kSuffix = 5;  // "<sha256>.wasm"
  if (!name.ends_with(".wasm") || name.size() < kDigest + kSuffix + 2 || name[name.size() - kDigest - kSuffix - 1] != '-') {
    return {};
  }
  const std::string digest = name.substr(name.size() - kDigest - kSuffix, kDigest);
  std::string raw;
  if (!base::HexDecode(digest, raw) || base::ToLower(digest) != digest) return {};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};  // a missing engine is reported as such later
  if (!AlreadyInstalled(path, st.st_size, digest)) return base::Fail("preserved engine copy failed integrity verification");
  return {};
}

}  // namespace core
