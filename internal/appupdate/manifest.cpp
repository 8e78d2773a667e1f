#include "appupdate/manifest.h"

#include <fmt/format.h>

#include <set>

#include "base/digest.h"
#include "base/file.h"
#include "base/strings.h"
#include "httpclient/httpclient.h"
#include "sdk/encoding.h"

namespace appupdate {
namespace {

constexpr size_t kMaxManifest = 524288;
constexpr int64_t kMaxValidity = 2764800;  // 32 days, in seconds
constexpr int64_t kMaxArchive = 268435456;
constexpr int64_t kMaxFile = 134217728;
constexpr int64_t kMaxExpanded = 536870912;

struct Envelope {
  base::json::Value signedBody;  // read as text with RawMember; listed so that strict decoding knows it
  std::string keyId;
  std::string signature;
  template <class V>
  void Fields(V& v) {
    v("signed", signedBody);
    v("keyId", keyId);
    v("signature", signature);
  }
};

struct TrustRecord {
  std::string keyId;
  std::string publicKey;
  template <class V>
  void Fields(V& v) {
    v("keyId", keyId);
    v("publicKey", publicKey);
  }
};

bool IsDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

bool ValidVersion(std::string_view v) {
  if (v.size() > 40) return false;
  const auto parts = base::Split(v, '.');
  return parts.size() == 3 && IsDigits(parts[0]) && IsDigits(parts[1]) && IsDigits(parts[2]);
}

bool ValidSha256(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool Executable(const Artifact& a, const std::string& name) {
  auto it = a.files.find(name);
  return it != a.files.end() && it->second.executable;
}

base::Status CheckArtifact(const std::string& platform, const Artifact& a, int64_t build) {
  static const std::set<std::string> kPlatforms = {"linux-amd64", "linux-arm64", "darwin-amd64", "darwin-arm64"};
  if (!kPlatforms.contains(platform)) return base::Fail("unsupported release platform");
  if (!SafePath(a.path) || !a.path.starts_with("releases/") || !a.path.ends_with(".zip") || !ValidSha256(a.sha256) ||
      a.length < 1 || a.length > kMaxArchive || a.files.size() < 4 || a.files.size() > 512) {
    return base::Fail("invalid release artifact");
  }
  int64_t expanded = 0;
  for (const auto& [name, f] : a.files) {
    if (!SafePath(name) || f.length < 0 || f.length > kMaxFile || !ValidSha256(f.sha256)) {
      return base::Fail("invalid artifact file");
    }
    expanded += f.length;
  }
  if (expanded > kMaxExpanded) return base::Fail("expanded release exceeds limit");
  const bool darwin = platform.starts_with("darwin-");
  const std::string folder = darwin ? "Vellastone.app/Contents/MacOS/" : "";
  std::string prefix = "vellastone-";
  // Releases before build 35 may still carry the earlier product's program names.
  if (build < 35 && Executable(a, folder + "orlenquist-pot")) prefix = "orlenquist-";
  for (const char* program : {"pot", "dashboard", "engine-worker", "app-update"}) {
    const std::string name = prefix + program;
    if (!Executable(a, folder + name)) return base::Fail("release is missing " + name);
  }
  if (darwin && !Executable(a, folder + prefix + "window")) return base::Fail("release is missing native window");
  return {};
}

// The zone offset at the end of an RFC 3339 text, in minutes.
int OffsetMinutes(std::string_view text) {
  if (text.size() < 6 || text.back() == 'Z' || text.back() == 'z') return 0;
  const std::string_view tail = text.substr(text.size() - 6);
  if ((tail[0] != '+' && tail[0] != '-') || tail[3] != ':') return 0;
  const int minutes =
      std::atoi(std::string(tail.substr(1, 2)).c_str()) * 60 + std::atoi(std::string(tail.substr(4, 2)).c_str());
  return tail[0] == '-' ? -minutes : minutes;
}

}  // namespace

base::Result<Trust> ParseTrust(std::string_view json) {
  TrustRecord r;
  VS_TRY_WRAP("release trust root", base::json::Decode(json, r));
  Trust t{.keyId = r.keyId};
  if (!sdk::Base64Decode(r.publicKey, t.publicKey)) return base::Fail("release trust root: invalid public key");
  return t;
}

base::Result<Manifest> Decode(std::string_view data, const Trust& trust, bool check_time, base::Time now) {
  if (data.size() > kMaxManifest) return base::Fail("release manifest is too large");
  const auto [first, rest] = base::json::SplitFirstValue(data);
  Envelope env;
  if (auto d = base::json::Decode(first, env); !d)
    return base::Fail("invalid release manifest: " + d.error().Message());
  if (!base::TrimSpace(rest).empty()) return base::Fail("unexpected data after manifest");

  auto raw = base::json::RawMember(first, "signed");
  std::string signature;
  std::optional<std::string> body;
  if (raw && *raw) {
    if (auto compact = base::json::Compact(**raw)) body = std::move(*compact);
  }
  if (!body || trust.publicKey.size() != 32 || env.keyId != trust.keyId ||
      !sdk::Base64Decode(env.signature, signature) || !base::Ed25519Verify(trust.publicKey, *body, signature)) {
    return base::Fail("release signature is not trusted");
  }

  Manifest m;
  if (auto d = base::json::Decode(*body, m); !d)
    return base::Fail("unsupported manifest fields: " + d.error().Message());
  const Release& r = m.release;
  if (m.schemaVersion != 1 || m.sequence <= 0 || r.build <= 0 || r.minimumUpdater <= 0 || r.bindingApi <= 0 ||
      !ValidVersion(r.version)) {
    return base::Fail("unsupported release manifest");
  }
  if (m.publishedAt.IsZero() || !m.expiresAt.at.After(m.publishedAt.at) ||
      m.expiresAt.at.After(m.publishedAt.at.Add(std::chrono::seconds(kMaxValidity)))) {
    return base::Fail("invalid release validity period");
  }
  if (check_time && (m.publishedAt.at.After(now.Add(std::chrono::seconds(300))) || !m.expiresAt.at.After(now))) {
    return base::Fail("release manifest has expired or is not yet valid");
  }
  const size_t notes = r.notes ? r.notes->size() : 0;
  if (notes > 20 || r.artifacts.empty() || r.artifacts.size() > 5) return base::Fail("invalid release entries");
  if (r.notes) {
    for (const auto& n : *r.notes) {
      if (n.size() > 1000) return base::Fail("release note exceeds limit");
    }
  }
  for (const auto& [platform, a] : r.artifacts) VS_TRY(CheckArtifact(platform, a, r.build));
  return m;
}

std::string CanonicalDigest(const Manifest& m) { return base::Sha256Hex(base::json::Encode(m)); }

bool SafePath(std::string_view path) {
  if (path.empty() || path.size() > 240) return false;
  for (const char c : path) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '_' && c != '.' && c != '/' && c != ' ' && c != '-') return false;
  }
  if (path.front() == '/' || path == "." || base::CleanPath(path) != path) return false;
  for (const auto& part : base::Split(path, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

base::Result<std::string> ArtifactURL(std::string_view manifest_url, const Artifact& archive) {
  auto u = httpclient::ParseURL(manifest_url);
  if (!u || u->scheme != "https" || u->host.empty() || u->userinfo) return base::Fail("updates require HTTPS");
  std::string out = "https://";
  out += u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  if (!u->port.empty()) out += ":" + u->port;
  for (const auto& segment : base::Split(archive.path, '/')) out += "/" + httpclient::PathEscape(segment);
  return out;
}

}  // namespace appupdate

namespace base::json {

Value Codec<appupdate::ZonedTime>::Encode(const appupdate::ZonedTime& t) {
  std::string text = t.at.Add(std::chrono::minutes(t.offsetMinutes)).FormatTrimmed();
  if (t.offsetMinutes != 0) {
    const int m = t.offsetMinutes < 0 ? -t.offsetMinutes : t.offsetMinutes;
    text.back() = t.offsetMinutes < 0 ? '-' : '+';
    text += fmt::format("{:02d}:{:02d}", m / 60, m % 60);
  }
  return Value(text);
}

void Codec<appupdate::ZonedTime>::Decode(const Value& v, appupdate::ZonedTime& out, Decoder& d,
                                         const std::string& path) {
  if (v.is_null()) return;
  if (!v.is_string()) return d.Mismatch(v, path, "time");
  const std::string& text = v.get_ref<const std::string&>();
  auto t = Time::Parse(text);
  if (!t) return d.Fail(fmt::format("{}: {}", path, t.error().Message()));
  out.at = *t;
  out.offsetMinutes = appupdate::OffsetMinutes(text);
}

}  // namespace base::json
