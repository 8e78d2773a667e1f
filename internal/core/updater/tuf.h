// A client of The Update Framework for the module repository: the top-level roles root,
// timestamp, snapshot and targets, Ed25519 signatures with thresholds over canonical JSON,
// version, rollback and expiry checks, root rotation, bounded downloads, and the local copies
// of the trusted metadata between refreshes. Delegated targets roles are not followed: every
// target the repository offers is listed by the top-level targets role.
//
// Refresh walks the root chain from the trusted root it was made with (each new root signed by
// a threshold of the old root's keys and of its own; roots accepted before are read back from
// the metadata directory as "<version>.root.json"), then takes the timestamp, the snapshot it
// names and the targets metadata the snapshot names, each signed by its role's threshold, each
// at the version its parent names, none older than the copy trusted before, none expired.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace core {

// The canonical form that TUF signatures cover: object members sorted by name, no white
// space, only `"` and `\` escaped in strings, integers only. Fails on a number that is not an
// integer.
base::Result<std::string> CanonicalJSON(const base::json::Value& v);

// Fetches one URL and returns the body of its answer, at most limit bytes (a longer one is an
// error). A missing file (HTTP 403 or 404) fails with an error whose NotFound() holds.
using TufFetch = std::function<base::Result<std::string>(const std::string& url, size_t limit)>;

struct TufSettings {
  std::string metadataURL;  // ends with "/"; holds "<n>.root.json", "timestamp.json", ...
  std::string targetsURL;   // ends with "/"
  std::string metadataDir;  // the trusted metadata between refreshes
  std::string targetsDir;   // downloaded targets
  size_t rootMaxLength = 1 << 20;
  size_t timestampMaxLength = 16 << 10;
  size_t snapshotMaxLength = 2'000'000;  // when the timestamp does not state the length
  size_t targetsMaxLength = 4 << 20;     // when the snapshot does not state the length
  int maxRootRotations = 32;
  TufFetch fetch;
};

// A target as the signed targets metadata describes it.
struct TargetInfo {
  std::string name;
  int64_t length = 0;
  std::map<std::string, std::string> hashes;  // algorithm -> lower-case hexadecimal
};

struct DownloadedTarget {
  std::string bytes;
  std::string path;  // the copy in the targets directory
};

struct TufState;

class TufClient {
 public:
  // A client that trusts the given root metadata; it must be signed by a threshold of its own
  // root keys and cover the four top-level roles. Creates the two local directories (0700).
  static base::Result<TufClient> New(TufSettings settings, std::string_view trusted_root);
  TufClient(TufClient&&) noexcept;
  TufClient& operator=(TufClient&&) noexcept;
  ~TufClient();

  // Updates root, timestamp, snapshot and targets from the repository.
  base::Status Refresh();
  // The signed description of a target; fails before a successful Refresh and for a name the
  // targets metadata does not list.
  base::Result<TargetInfo> GetTargetInfo(const std::string& name) const;
  // Downloads the target, checks its length and every hash, and keeps a copy in the targets
  // directory.
  base::Result<DownloadedTarget> DownloadTarget(const TargetInfo& info);

  // The version of the root in force (for tests and the state).
  int64_t RootVersion() const;

 private:
  TufClient() = default;
  std::unique_ptr<TufState> s_;
};

}  // namespace core
