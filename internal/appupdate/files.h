// Update records under app-updates: the private atomic write, the bounded JSON read and the update
// locks that keep checks, staging and installs of several processes apart.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/json.h"

namespace appupdate {

// Writes bytes through a ".write-" temporary file, sync and rename; the file is 0600 and missing
// directories are made 0700. The path holds either the old or the new content.
base::Status AtomicBytes(const std::string& path, std::string_view bytes);

// Writes the value as JSON indented by two blanks, without a final line feed.
template <class T>
base::Status Atomic(const std::string& path, const T& value) {
  return AtomicBytes(path, base::json::Encode(value, 2));
}

// Reads at most 512 KiB of JSON into the record; members it does not define are ignored. A
// missing file gives the system's not-found error.
base::Result<std::string> ReadRecordBytes(const std::string& path);
template <class T>
base::Status ReadJSON(const std::string& path, T& record) {
  auto bytes = ReadRecordBytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  return base::json::Decode(*bytes, record, /*strict=*/false);
}

// Takes the update lock at path (created 0600 when missing) without waiting; a held lock fails
// with "another update is already running".
base::Result<base::LockedFile> Lock(const std::string& path);

}  // namespace appupdate
