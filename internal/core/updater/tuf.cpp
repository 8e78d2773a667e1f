#include "core/updater/tuf.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/file.h"
#include "base/strings.h"
#include "httpclient/httpclient.h"

namespace core {
namespace {

using base::json::Value;

constexpr const char* kRoles[] = {"root", "timestamp", "snapshot", "targets"};

void AppendCanonicalString(std::string& out, const std::string& s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

base::Status AppendCanonical(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      out += "null";
      return {};
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case Value::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return {};
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return {};
    case Value::value_t::string:
      AppendCanonicalString(out, v.get_ref<const std::string&>());
      return {};
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v) {
        if (!first) out.push_back(',');
        first = false;
        VS_TRY(AppendCanonical(out, e));
      }
      out.push_back(']');
      return {};
    }
    case Value::value_t::object: {
      std::vector<const std::string*> keys;
      keys.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
      // Byte order of UTF-8 is code point order, the order canonical JSON sorts by.
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
      out.push_back('{');
      bool first = true;
      for (const std::string* k : keys) {
        if (!first) out.push_back(',');
        first = false;
        AppendCanonicalString(out, *k);
        out.push_back(':');
        VS_TRY(AppendCanonical(out, v.at(*k)));
      }
      out.push_back('}');
      return {};
    }
    default:
      return base::Fail("canonical JSON holds integers only");
  }
}

std::string Sha512Hex(std::string_view data) {
  unsigned char out[64];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha512(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

// --- metadata documents ---------------------------------------------------------------------

struct Signature {
  std::string keyid;
  std::string sig;  // raw bytes; empty when the text was no hexadecimal
};

// One signed document: the envelope's "signed" member with the fields every role has.
struct Signed {
  std::string raw;        // the document as fetched
  Value value;            // the "signed" member
  std::string canonical;  // the bytes the signatures cover
  std::vector<Signature> signatures;
  int64_t version = 0;
  base::Time expires;
};

struct Key {
  bool supported = false;  // an Ed25519 key this client can check
  std::string publicKey;   // raw 32 bytes
};

struct Role {
  std::vector<std::string> keyids;
  int64_t threshold = 0;
};

struct MetaFile {
  int64_t version = 0;
  int64_t length = -1;  // -1: not stated
  std::map<std::string, std::string> hashes;
};

struct Root {
  Signed doc;
  bool consistentSnapshot = false;
  std::map<std::string, Key> keys;
  std::map<std::string, Role> roles;
};

struct MetaList {  // timestamp and snapshot
  Signed doc;
  std::map<std::string, MetaFile> meta;
};

struct Targets {
  Signed doc;
  std::map<std::string, TargetInfo> targets;
};

bool IsInt(const Value& v) { return v.is_number_integer() || v.is_number_unsigned(); }

base::Result<int64_t> PositiveInt(const Value& obj, const char* key, int64_t min) {
  auto it = obj.find(key);
  if (it == obj.end() || !IsInt(*it) || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
    return base::Failf("{} must be an integer", key);
  }
  const int64_t n = it->get<int64_t>();
  if (n < min) return base::Failf("{} must be at least {}", key, min);
  return n;
}

base::Result<std::string> Text(const Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return base::Failf("{} must be a text", key);
  return it->get<std::string>();
}

bool SupportedSpecVersion(const std::string& v) {
  const auto parts = base::Split(v, '.');
  if (parts.size() < 2 || parts.size() > 3) return false;
  for (const auto& p : parts) {
    if (p.empty() || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  }
  return parts[0] == "1";
}

base::Result<std::map<std::string, std::string>> Hashes(const Value& v) {
  if (!v.is_object()) return base::Fail("hashes must be an object");
  std::map<std::string, std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string raw;
    if (!it->is_string() || !base::HexDecode(it->get<std::string>(), raw)) {
      return base::Failf("hash {} must be hexadecimal", it.key());
    }
    out[it.key()] = base::ToLower(it->get<std::string>());
  }
  return out;
}

// Reads the envelope and the fields every role has; type is "root", "timestamp", ...
base::Result<Signed> ParseSigned(std::string raw, const char* type) {
  auto parsed = base::json::Parse(raw);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return base::Fail("metadata must be an object");
  auto signed_it = parsed->find("signed");
  auto sigs_it = parsed->find("signatures");
  if (signed_it == parsed->end() || !signed_it->is_object()) return base::Fail("metadata has no signed object");
  if (sigs_it == parsed->end() || !sigs_it->is_array()) return base::Fail("metadata has no signature list");
  Signed doc;
  doc.raw = std::move(raw);
  doc.value = *signed_it;
  for (const Value& s : *sigs_it) {
    if (!s.is_object()) return base::Fail("signature must be an object");
    auto keyid = Text(s, "keyid");
    auto sig = Text(s, "sig");
    if (!keyid || !sig) return base::Fail("signature needs keyid and sig texts");
    Signature entry{.keyid = *keyid, .sig = ""};
    if (!base::HexDecode(*sig, entry.sig)) entry.sig.clear();
    doc.signatures.push_back(std::move(entry));
  }
  auto t = Text(doc.value, "_type");
  if (!t) return std::unexpected(t.error());
  if (*t != type) return base::Failf("expected {} metadata, found {}", type, base::Quote(*t));
  auto spec = Text(doc.value, "spec_version");
  if (!spec) return std::unexpected(spec.error());
  if (!SupportedSpecVersion(*spec)) return base::Failf("unsupported metadata format version {}", base::Quote(*spec));
  auto version = PositiveInt(doc.value, "version", 1);
  if (!version) return std::unexpected(version.error());
  doc.version = *version;
  auto expires = Text(doc.value, "expires");
  if (!expires) return std::unexpected(expires.error());
  auto when = base::Time::Parse(*expires);
  if (!when) return base::Failf("expires: {}", when.error().Message());
  doc.expires = *when;
  auto canonical = CanonicalJSON(doc.value);
  if (!canonical) return std::unexpected(canonical.error());
  doc.canonical = std::move(*canonical);
  return doc;
}

// A role's record with its signed document filled in.
template <class T>
base::Result<T> WithSigned(std::string raw, const char* type) {
  auto doc = ParseSigned(std::move(raw), type);
  if (!doc) return std::unexpected(doc.error());
  T record;
  record.doc = std::move(*doc);
  return record;
}

base::Result<Root> ParseRoot(std::string raw) {
  auto parsed = WithSigned<Root>(std::move(raw), "root");
  if (!parsed) return parsed;
  Root& root = *parsed;
  const Value& v = root.doc.value;
  auto cs = v.find("consistent_snapshot");
  if (cs == v.end() || !cs->is_boolean()) return base::Fail("consistent_snapshot must be true or false");
  root.consistentSnapshot = cs->get<bool>();
  auto keys = v.find("keys");
  if (keys == v.end() || !keys->is_object()) return base::Fail("keys must be an object");
  for (auto it = keys->begin(); it != keys->end(); ++it) {
    const Value& k = *it;
    if (!k.is_object()) return base::Failf("key {} must be an object", it.key());
    auto type = Text(k, "keytype");
    auto scheme = Text(k, "scheme");
    auto val = k.find("keyval");
    if (!type || !scheme || val == k.end() || !val->is_object()) return base::Failf("key {} is malformed", it.key());
    Key key;
    if (*type == "ed25519" && *scheme == "ed25519") {
      auto pub = Text(*val, "public");
      if (!pub || !base::HexDecode(*pub, key.publicKey) || key.publicKey.size() != 32) {
        return base::Failf("key {} has no valid Ed25519 public key", it.key());
      }
      key.supported = true;
    }
    root.keys[it.key()] = std::move(key);
  }
  auto roles = v.find("roles");
  if (roles == v.end() || !roles->is_object()) return base::Fail("roles must be an object");
  for (const char* name : kRoles) {
    auto r = roles->find(name);
    if (r == roles->end() || !r->is_object()) return base::Failf("root lists no {} role", name);
    Role role;
    auto ids = r->find("keyids");
    if (ids == r->end() || !ids->is_array()) return base::Failf("{} role: keyids must be a list", name);
    std::set<std::string> seen;
    for (const Value& id : *ids) {
      if (!id.is_string()) return base::Failf("{} role: keyids must be texts", name);
      if (!seen.insert(id.get<std::string>()).second) return base::Failf("{} role: a key is listed twice", name);
      role.keyids.push_back(id.get<std::string>());
    }
    auto threshold = PositiveInt(*r, "threshold", 1);
    if (!threshold) return base::Failf("{} role: {}", name, threshold.error().Message());
    role.threshold = *threshold;
    root.roles[name] = std::move(role);
  }
  return parsed;
}

base::Result<MetaList> ParseMetaList(std::string raw, const char* type) {
  auto parsed = WithSigned<MetaList>(std::move(raw), type);
  if (!parsed) return parsed;
  MetaList& list = *parsed;
  auto meta = list.doc.value.find("meta");
  if (meta == list.doc.value.end() || !meta->is_object()) return base::Fail("meta must be an object");
  for (auto it = meta->begin(); it != meta->end(); ++it) {
    if (!it->is_object()) return base::Failf("meta {} must be an object", it.key());
    MetaFile f;
    auto version = PositiveInt(*it, "version", 1);
    if (!version) return base::Failf("meta {}: {}", it.key(), version.error().Message());
    f.version = *version;
    if (it->contains("length")) {
      auto length = PositiveInt(*it, "length", 0);
      if (!length) return base::Failf("meta {}: {}", it.key(), length.error().Message());
      f.length = *length;
    }
    if (it->contains("hashes")) {
      auto hashes = Hashes(it->at("hashes"));
      if (!hashes) return base::Failf("meta {}: {}", it.key(), hashes.error().Message());
      f.hashes = std::move(*hashes);
    }
    list.meta[it.key()] = std::move(f);
  }
  return parsed;
}

// A target name that stays inside the targets URL and makes one local file name.
bool ValidTargetName(const std::string& name) {
  if (name.empty() || name.size() > 1024 || name.find('\\') != std::string::npos) return false;
  for (const auto& part : base::Split(name, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

base::Result<Targets> ParseTargets(std::string raw) {
  auto parsed = WithSigned<Targets>(std::move(raw), "targets");
  if (!parsed) return parsed;
  Targets& t = *parsed;
  auto list = t.doc.value.find("targets");
  if (list == t.doc.value.end() || !list->is_object()) return base::Fail("targets must be an object");
  for (auto it = list->begin(); it != list->end(); ++it) {
    if (!it->is_object()) return base::Failf("target {} must be an object", base::Quote(it.key()));
    TargetInfo info;
    info.name = it.key();
    auto length = PositiveInt(*it, "length", 0);
    if (!length) return base::Failf("target {}: {}", base::Quote(it.key()), length.error().Message());
    info.length = *length;
    auto hashes = it->contains("hashes") ? Hashes(it->at("hashes")) : base::Fail("hashes are missing");
    if (!hashes) return base::Failf("target {}: {}", base::Quote(it.key()), hashes.error().Message());
    if (hashes->empty()) return base::Failf("target {}: hashes are missing", base::Quote(it.key()));
    info.hashes = std::move(*hashes);
    t.targets[it.key()] = std::move(info);
  }
  return parsed;
}

// Counts the role's keys with a valid signature over the document; fails below the threshold.
base::Status Verify(const Root& root, const char* role_name, const Signed& doc) {
  const Role& role = root.roles.at(role_name);
  int64_t valid = 0;
  for (const std::string& keyid : role.keyids) {
    auto key = root.keys.find(keyid);
    if (key == root.keys.end() || !key->second.supported) continue;
    for (const Signature& s : doc.signatures) {
      if (s.keyid == keyid && base::Ed25519Verify(key->second.publicKey, doc.canonical, s.sig)) {
        ++valid;
        break;
      }
    }
  }
  if (valid < role.threshold) {
    return base::Failf("{} signatures: {} of the {} required are valid", role_name, valid, role.threshold);
  }
  return {};
}

bool Expired(const Signed& doc) { return !base::Now().Before(doc.expires); }

base::Status NotExpired(const Signed& doc) {
  if (Expired(doc)) return base::Failf("metadata expired at {}", doc.expires.FormatTrimmed());
  return {};
}

base::Status CheckHashes(std::string_view bytes, const std::map<std::string, std::string>& hashes) {
  bool checked = false;
  for (const auto& [alg, want] : hashes) {
    std::string got;
    if (alg == "sha256") {
      got = base::Sha256Hex(bytes);
    } else if (alg == "sha512") {
      got = Sha512Hex(bytes);
    } else {
      continue;
    }
    checked = true;
    if (got != want) return base::Failf("{} hash mismatch", alg);
  }
  if (!checked && !hashes.empty()) return base::Fail("no supported hash");
  return {};
}

}  // namespace

base::Result<std::string> CanonicalJSON(const base::json::Value& v) {
  std::string out;
  VS_TRY(AppendCanonical(out, v));
  return out;
}

// --- the client -----------------------------------------------------------------------------

struct TufState {
  TufSettings settings;
  Root root;
  std::optional<MetaList> timestamp;
  std::optional<MetaList> snapshot;
  std::optional<Targets> targets;

  base::Result<std::string> Fetch(const std::string& name, size_t limit) {
    return settings.fetch(settings.metadataURL + name, limit);
  }

  base::Status Persist(const std::string& name, const std::string& raw) {
    return base::WriteFileAtomic(base::JoinPath(settings.metadataDir, name), raw, {.temp_prefix = ".tuf-"});
  }

  // The local copy of a role's metadata, when it is signed by the role's keys of the root in
  // force; anything else (missing, damaged, signed by rotated keys) counts as absent.
  template <class T, class P>
  std::optional<T> Local(const std::string& name, const char* role, size_t limit, P parse) {
    auto raw = base::ReadFileLimited(base::JoinPath(settings.metadataDir, name), limit, "too large");
    if (!raw) return std::nullopt;
    auto doc = parse(std::move(*raw));
    if (!doc || !Verify(root, role, doc->doc)) return std::nullopt;
    return std::move(*doc);
  }

  // The next root, when it is signed by a threshold of the root in force and of its own keys.
  base::Result<Root> NextRoot(std::string raw) const {
    auto candidate = ParseRoot(std::move(raw));
    if (!candidate) return std::unexpected(candidate.error());
    VS_TRY(Verify(root, "root", candidate->doc));
    VS_TRY(Verify(*candidate, "root", candidate->doc));
    const int64_t next = root.doc.version + 1;
    if (candidate->doc.version != next) return base::Failf("version {} where {} was expected", candidate->doc.version, next);
    return candidate;
  }

  // Walks the root chain: the roots accepted before come from the metadata directory, so that
  // a root once trusted is never replaced by another of the same version; newer ones come from
  // the repository.
  base::Status UpdateRoot() {
    for (int i = 0; i < settings.maxRootRotations; ++i) {
      const std::string name = fmt::format("{}.root.json", root.doc.version + 1);
      auto local = base::ReadFileLimited(base::JoinPath(settings.metadataDir, name), settings.rootMaxLength, "too large");
      if (local) {
        if (auto known = NextRoot(std::move(*local))) {
          root = std::move(*known);
          continue;
        }
      }
      auto raw = Fetch(name, settings.rootMaxLength);
      if (!raw) {
        if (raw.error().NotFound()) break;
        return std::unexpected(raw.error().Wrap(name));
      }
      auto candidate = NextRoot(std::move(*raw));
      if (!candidate) return std::unexpected(candidate.error().Wrap(name));
      root = std::move(*candidate);
      VS_TRY_WRAP("store " + name, Persist(name, root.doc.raw));
    }
    if (Expired(root.doc)) return base::Failf("root.json: metadata expired at {}", root.doc.expires.FormatTrimmed());
    return {};
  }

  base::Status UpdateTimestamp() {
    auto parse = [](std::string raw) { return ParseMetaList(std::move(raw), "timestamp"); };
    auto trusted = Local<MetaList>("timestamp.json", "timestamp", settings.timestampMaxLength, parse);
    auto raw = Fetch("timestamp.json", settings.timestampMaxLength);
    if (!raw) return std::unexpected(raw.error().Wrap("timestamp.json"));
    auto fresh = parse(std::move(*raw));
    if (!fresh) return std::unexpected(fresh.error().Wrap("timestamp.json"));
    VS_TRY_WRAP("timestamp.json", Verify(root, "timestamp", fresh->doc));
    auto snap = fresh->meta.find("snapshot.json");
    if (snap == fresh->meta.end()) return base::Fail("timestamp.json: no snapshot is listed");
    bool changed = true;
    if (trusted) {
      if (fresh->doc.version < trusted->doc.version) {
        return base::Failf("timestamp.json: version {} is older than the trusted version {}", fresh->doc.version,
                           trusted->doc.version);
      }
      if (auto old = trusted->meta.find("snapshot.json");
          old != trusted->meta.end() && snap->second.version < old->second.version) {
        return base::Failf("timestamp.json: snapshot version {} is older than the trusted version {}",
                           snap->second.version, old->second.version);
      }
      if (fresh->doc.version == trusted->doc.version) {
        fresh = std::move(*trusted);
        changed = false;
      }
    }
    VS_TRY_WRAP("timestamp.json", NotExpired(fresh->doc));
    if (changed) VS_TRY_WRAP("store timestamp.json", Persist("timestamp.json", fresh->doc.raw));
    timestamp = std::move(*fresh);
    return {};
  }

  // A metadata file that its parent names (the snapshot in the timestamp, the targets metadata
  // in the snapshot): the local copy while it is the version named and still valid, else a
  // fresh one checked against the parent's length, hashes and version, the role's keys, and the
  // local copy's versions (`rollback` adds the role's own checks).
  template <class T, class P, class R>
  base::Result<T> UpdateNamed(const std::string& file, const char* role, const MetaFile& want, size_t max,
                              const char* parent, P parse, R rollback) {
    const size_t limit = want.length >= 0 ? std::min(static_cast<size_t>(want.length), max) : max;
    auto trusted = Local<T>(file, role, limit, parse);
    if (trusted && trusted->doc.version == want.version && !Expired(trusted->doc) &&
        CheckHashes(trusted->doc.raw, want.hashes)) {
      return std::move(*trusted);
    }
    const std::string name = root.consistentSnapshot ? fmt::format("{}.{}", want.version, file) : file;
    auto raw = Fetch(name, limit);
    if (!raw) return std::unexpected(raw.error().Wrap(name));
    VS_TRY_WRAP(name, CheckHashes(*raw, want.hashes));
    auto fresh = parse(std::move(*raw));
    if (!fresh) return std::unexpected(fresh.error().Wrap(name));
    VS_TRY_WRAP(name, Verify(root, role, fresh->doc));
    if (fresh->doc.version != want.version) {
      return base::Failf("{}: version {} differs from the version {} the {} names", name, fresh->doc.version,
                         want.version, parent);
    }
    if (trusted) {
      if (fresh->doc.version < trusted->doc.version) {
        return base::Failf("{}: version {} is older than the trusted version {}", name, fresh->doc.version,
                           trusted->doc.version);
      }
      VS_TRY_WRAP(name, rollback(*fresh, *trusted));
    }
    VS_TRY_WRAP(name, NotExpired(fresh->doc));
    VS_TRY_WRAP("store " + file, Persist(file, fresh->doc.raw));
    return std::move(*fresh);
  }

  base::Status UpdateSnapshot() {
    // Every targets metadata file the trusted snapshot lists stays listed, at no older version.
    auto rollback = [](const MetaList& fresh, const MetaList& trusted) -> base::Status {
      for (const auto& [file, old] : trusted.meta) {
        auto now = fresh.meta.find(file);
        if (now == fresh.meta.end()) return base::Failf("{} is no longer listed", file);
        if (now->second.version < old.version) {
          return base::Failf("{} version {} is older than the trusted version {}", file, now->second.version,
                             old.version);
        }
      }
      return {};
    };
    auto next = UpdateNamed<MetaList>(
        "snapshot.json", "snapshot", timestamp->meta.at("snapshot.json"), settings.snapshotMaxLength, "timestamp",
        [](std::string raw) { return ParseMetaList(std::move(raw), "snapshot"); }, rollback);
    if (!next) return std::unexpected(next.error());
    snapshot = std::move(*next);
    return {};
  }

  base::Status UpdateTargets() {
    auto listed = snapshot->meta.find("targets.json");
    if (listed == snapshot->meta.end()) return base::Fail("snapshot.json: no targets metadata is listed");
    auto next = UpdateNamed<Targets>(
        "targets.json", "targets", listed->second, settings.targetsMaxLength, "snapshot",
        [](std::string raw) { return ParseTargets(std::move(raw)); },
        [](const Targets&, const Targets&) -> base::Status { return {}; });
    if (!next) return std::unexpected(next.error());
    targets = std::move(*next);
    return {};
  }
};

base::Result<TufClient> TufClient::New(TufSettings settings, std::string_view trusted_root) {
  if (!settings.fetch) return base::Fail("tuf: no fetcher");
  auto root = ParseRoot(std::string(trusted_root));
  if (!root) return std::unexpected(root.error().Wrap("trusted root"));
  VS_TRY_WRAP("trusted root", Verify(*root, "root", root->doc));
  VS_TRY(base::MkdirAll(settings.metadataDir, 0700));
  VS_TRY(base::MkdirAll(settings.targetsDir, 0700));
  TufClient c;
  c.s_ = std::make_unique<TufState>();
  c.s_->settings = std::move(settings);
  c.s_->root = std::move(*root);
  return c;
}

TufClient::TufClient(TufClient&&) noexcept = default;
TufClient& TufClient::operator=(TufClient&&) noexcept = default;
TufClient::~TufClient() = default;

base::Status TufClient::Refresh() {
  s_->timestamp.reset();
  s_->snapshot.reset();
  s_->targets.reset();
  VS_TRY(s_->UpdateRoot());
  VS_TRY(s_->UpdateTimestamp());
  if (auto st = s_->UpdateSnapshot(); !st) {
    s_->timestamp.reset();
    return st;
  }
  if (auto st = s_->UpdateTargets(); !st) {
    s_->timestamp.reset();
    s_->snapshot.reset();
    return st;
  }
  return {};
}

base::Result<TargetInfo> TufClient::GetTargetInfo(const std::string& name) const {
  if (!s_->targets) return base::Fail("repository metadata has not been refreshed");
  auto it = s_->targets->targets.find(name);
  if (it == s_->targets->targets.end()) return base::Failf("target {} not found", base::Quote(name));
  return it->second;
}

base::Result<DownloadedTarget> TufClient::DownloadTarget(const TargetInfo& info) {
  if (!ValidTargetName(info.name)) return base::Failf("invalid target name {}", base::Quote(info.name));
  if (info.hashes.empty()) return base::Failf("download {}: no supported hash", info.name);
  std::vector<std::string> parts = base::Split(info.name, '/');
  if (s_->root.consistentSnapshot) {
    auto hash = info.hashes.find("sha256");
    if (hash == info.hashes.end()) hash = info.hashes.begin();
    if (hash != info.hashes.end()) parts.back() = hash->second + "." + parts.back();
  }
  for (auto& p : parts) p = httpclient::PathEscape(p);
  const std::string context = "download " + info.name;
  auto bytes = s_->settings.fetch(s_->settings.targetsURL + base::Join(parts, "/"), static_cast<size_t>(info.length));
  if (!bytes) return std::unexpected(bytes.error().Wrap(context));
  if (static_cast<int64_t>(bytes->size()) != info.length) {
    return base::Failf("{}: {} bytes where {} were signed", context, bytes->size(), info.length);
  }
  VS_TRY_WRAP(context, CheckHashes(*bytes, info.hashes));
  DownloadedTarget out;
  out.path = base::JoinPath(s_->settings.targetsDir, httpclient::PathEscape(info.name));
  VS_TRY_WRAP(context, base::WriteFileAtomic(out.path, *bytes, {.temp_prefix = ".download-"}));
  out.bytes = std::move(*bytes);
  return out;
}

int64_t TufClient::RootVersion() const { return s_->root.doc.version; }

}  // namespace core
