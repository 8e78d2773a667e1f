// The signed release manifest: an envelope whose `signed` member is the manifest body, signed
// with Ed25519 over its compacted text by the publisher's key, which every program carries as its
// trust root. `Decode` verifies the signature and then every field, and rejects rather than
// repairs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace appupdate {

// The platform whose archive these programs install.
inline constexpr std::string_view kPlatform = "linux-amd64";

// The signing key a manifest must be signed with.
struct Trust {
  std::string keyId;      // 32 lower-case hexadecimal characters
  std::string publicKey;  // the 32-byte Ed25519 public key (standard Base64 in JSON)
};

// The trust root built into every program.
Trust OfficialTrust();
// A trust root from its JSON form {"keyId": ..., "publicKey": <Base64>}.
base::Result<Trust> ParseTrust(std::string_view json);

// A manifest time: the instant, and the zone offset it was written with, which the canonical form
// of the body keeps.
struct ZonedTime {
  base::Time at;
  int offsetMinutes = 0;
  bool IsZero() const { return at.IsZero(); }
};

struct File {
  std::string sha256;
  int64_t length = 0;
  bool executable = false;  // unpacked with mode 0700
  template <class V>
  void Fields(V& v) {
    v("sha256", sha256);
    v("length", length);
    v("executable", executable, base::json::kOmitEmpty);
  }
};

struct Artifact {
  std::string path;  // on the download server, "releases/....zip"
  std::string sha256;
  int64_t length = 0;
  std::map<std::string, File> files;  // by release path
  template <class V>
  void Fields(V& v) {
    v("path", path);
    v("sha256", sha256);
    v("length", length);
    v("files", files);
  }
};

struct Release {
  std::string version;
  int64_t build = 0;
  int64_t minimumUpdater = 0;
  int64_t bindingApi = 0;
  std::optional<std::vector<std::string>> notes;  // absent and [] differ in the canonical form
  std::map<std::string, Artifact> artifacts;      // by platform
  template <class V>
  void Fields(V& v) {
    v("version", version);
    v("build", build);
    v("minimumUpdater", minimumUpdater);
    v("bindingApi", bindingApi);
    v("notes", notes);
    v("artifacts", artifacts);
  }
};

struct Manifest {
  int64_t schemaVersion = 0;
  int64_t sequence = 0;
  ZonedTime publishedAt;
  ZonedTime expiresAt;
  Release release;
  template <class V>
  void Fields(V& v) {
    v("schemaVersion", schemaVersion);
    v("sequence", sequence);
    v("publishedAt", publishedAt);
    v("expiresAt", expiresAt);
    v("release", release);
  }
};

// Verifies and validates a manifest file: size, envelope, signature against trust, body, then
// every limit, each failure with its own message ("release signature is not trusted", "release
// manifest has expired or is not yet valid", "release is missing vellastone-pot", ...). The
// validity window is compared with now only when check_time is set.
base::Result<Manifest> Decode(std::string_view data, const Trust& trust, bool check_time, base::Time now);

// The SHA-256 (64 lower-case hexadecimal digits) of the body written again as compact JSON in
// canonical form: members in record order, map keys sorted, `executable` left out when false,
// absent notes as null, times with their own zone offset and no trailing zeros in the fraction.
std::string CanonicalDigest(const Manifest& m);

// True for a relative release path of 1 to 240 bytes of letters, digits, "_", ".", "/", " " and
// "-" that is already clean: no empty, "." or ".." step.
bool SafePath(std::string_view path);

// The archive's address on the manifest's server: same scheme, host and port, the archive's path,
// no query or fragment; "updates require HTTPS" unless the manifest URL is https with a host and
// no user information.
base::Result<std::string> ArtifactURL(std::string_view manifest_url, const Artifact& archive);

}  // namespace appupdate

namespace base::json {
template <>
struct Codec<appupdate::ZonedTime> {
  static Value Encode(const appupdate::ZonedTime& t);
  static void Decode(const Value& v, appupdate::ZonedTime& out, Decoder& d, const std::string& path);
};
}  // namespace base::json
