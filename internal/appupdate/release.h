// Release files on disk: where a staged release lies, hashing and verifying its files, and
// unpacking a downloaded archive. Every access inside a release or a staging directory is
// confined to it: neither ".." nor a symbolic link leads outside. Hashing and unpacking stream
// through bounded reads and never hold a whole file in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "appupdate/manifest.h"
#include "base/error.h"

namespace appupdate {

// app-updates in the data directory.
std::string UpdatesDir(const std::string& data_dir);
// app-updates/releases/<build> in the data directory.
std::string ReleaseDir(const std::string& data_dir, int64_t build);

struct FileHash {
  std::string sha256;  // 64 lower-case hexadecimal digits
  int64_t length = 0;  // bytes read
};

// Hashes at most limit bytes of a regular file (links followed): "expected regular release file",
// "file exceeds release limit".
base::Result<FileHash> HashFile(const std::string& path, int64_t limit);

// Checks one release file inside root: a safe path, a regular file that is no link, an execute
// bit when asked for, exactly length bytes with that SHA-256 ("unsafe release path", "invalid
// release file: <path>", "release file verification failed: <path>").
base::Status VerifyFile(const std::string& root, std::string_view path, std::string_view sha256, int64_t length,
                        bool executable);

// Unpacks the archive into destination after checking it against its signed description: the
// archive's own hash and length, exactly the listed entries, each once, as plain files of their
// signed length and content, written 0700 when executable and 0600 otherwise. A failure leaves
// the destination partly filled; the caller removes it.
base::Status Extract(const std::string& archive, const std::string& destination, const Artifact& description);

}  // namespace appupdate
