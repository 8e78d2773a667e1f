#include "core/updater/testrepo.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <set>

#include "base/digest.h"
#include "base/file.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/config/yaml.h"

namespace core {
namespace {

using base::json::Value;

void Put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

std::string RawDeflate(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  (void)base::MkdirAll(base::DirName(path), 0700);
  (void)base::WriteFileAtomic(path, bytes, {.sync = false});
}

}  // namespace

TestKey TestKey::Make() {
  TestKey k;
  const auto seed = base::RandomBytes(32);
  k.seed.assign(seed.begin(), seed.end());
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(k.seed.data()), 32);
  k.pub.resize(32);
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(k.pub.data()), &len);
  EVP_PKEY_free(key);
  k.keyid = base::Sha256Hex(*CanonicalJSON(k.PublicForm()));
  return k;
}

Value TestKey::PublicForm() const {
  Value v = Value::object();
  v["keytype"] = "ed25519";
  v["scheme"] = "ed25519";
  v["keyval"] = Value::object();
  v["keyval"]["public"] = base::HexEncode(pub);
  return v;
}

std::string TestKey::Sign(std::string_view data) const {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(seed.data()), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return sig;
}

std::string SignedEnvelope(const Value& signed_value, const std::vector<const TestKey*>& signers) {
  const std::string canonical = *CanonicalJSON(signed_value);
  Value env = Value::object();
  env["signed"] = signed_value;
  env["signatures"] = Value::array();
  for (const TestKey* k : signers) {
    Value s = Value::object();
    s["keyid"] = k->keyid;
    s["sig"] = base::HexEncode(k->Sign(canonical));
    env["signatures"].push_back(std::move(s));
  }
  return base::json::Write(env, 1);
}

// --- the repository folder ----------------------------------------------------------------

TestRepo::TestRepo(std::string dir) : dir_(std::move(dir)) {
  for (const char* role : {"root", "timestamp", "snapshot", "targets"}) keys[role] = {TestKey::Make()};
  (void)base::MkdirAll(MetadataDir(), 0700);
  (void)base::MkdirAll(TargetsDir(), 0700);
  std::vector<const TestKey*> signers;
  for (const TestKey& k : keys["root"]) signers.push_back(&k);
  SignRoot(signers);
}

Value TestRepo::Header(const std::string& type, int64_t version) const {
  Value v = Value::object();
  v["_type"] = type;
  v["spec_version"] = "1.0.31";
  v["version"] = version;
  auto e = expires.find(type);
  const base::Time when = e != expires.end() ? e->second : base::Now().Add(std::chrono::hours(24 * 30));
  v["expires"] = base::Time::FromUnix(when.Unix()).FormatTrimmed();
  return v;
}

void TestRepo::SignRoot(const std::vector<const TestKey*>& signers) {
  Value root = Header("root", rootVersion_);
  root["consistent_snapshot"] = consistentSnapshot;
  root["keys"] = Value::object();
  root["roles"] = Value::object();
  for (const auto& [role, list] : keys) {
    Value r = Value::object();
    r["keyids"] = Value::array();
    for (const TestKey& k : list) {
      root["keys"][k.keyid] = k.PublicForm();
      r["keyids"].push_back(k.keyid);
    }
    auto t = thresholds.find(role);
    r["threshold"] = t != thresholds.end() ? t->second : 1;
    root["roles"][role] = std::move(r);
  }
  root_ = SignedEnvelope(root, signers);
  WriteFile(MetadataDir() + "/" + std::to_string(rootVersion_) + ".root.json", root_);
}

void TestRepo::RotateRoot(const std::vector<std::string>& roles) {
  std::vector<TestKey> old_root = keys["root"];
  for (const std::string& role : roles) keys[role] = {TestKey::Make()};
  ++rootVersion_;
  std::vector<const TestKey*> signers;
  std::set<std::string> seen;
  for (const auto* list : {&old_root, &keys["root"]}) {
    for (const TestKey& k : *list) {
      if (seen.insert(k.keyid).second) signers.push_back(&k);
    }
  }
  SignRoot(signers);
}

void TestRepo::AddTarget(const std::string& name, std::string bytes) { targets_[name] = std::move(bytes); }

void TestRepo::Bump() {
  ++timestampVersion;
  ++snapshotVersion;
  ++targetsVersion;
  Publish();
}

void TestRepo::Publish() {
  auto signers = [&](const std::string& role) {
    std::vector<const TestKey*> out;
    for (const TestKey& k : keys[role]) out.push_back(&k);
    return out;
  };
  auto write_meta = [&](const std::string& name, int64_t version, const std::string& text) {
    WriteFile(MetadataDir() + "/" + name, text);
    if (consistentSnapshot) WriteFile(MetadataDir() + "/" + std::to_string(version) + "." + name, text);
  };

  Value targets = Header("targets", targetsVersion);
  targets["targets"] = Value::object();
  for (const auto& [name, bytes] : targets_) {
    const std::string digest = base::Sha256Hex(bytes);
    Value t = Value::object();
    t["length"] = static_cast<int64_t>(bytes.size());
    t["hashes"] = Value::object();
    t["hashes"]["sha256"] = digest;
    if (auto c = targetCustom.find(name); c != targetCustom.end()) t["custom"] = c->second;
    targets["targets"][name] = std::move(t);
    WriteFile(TargetsDir() + "/" + name, bytes);
    if (consistentSnapshot) {
      const std::string dir = base::DirName(name);
      WriteFile(TargetsDir() + "/" + (dir == "." ? "" : dir + "/") + digest + "." + base::BaseName(name), bytes);
    }
  }
  write_meta("targets.json", targetsVersion, SignedEnvelope(targets, signers("targets")));

  Value snapshot = Header("snapshot", snapshotVersion);
  snapshot["meta"] = Value::object();
  snapshot["meta"]["targets.json"] = Value::object();
  snapshot["meta"]["targets.json"]["version"] = targetsVersion;
  const std::string snapshot_text = SignedEnvelope(snapshot, signers("snapshot"));
  write_meta("snapshot.json", snapshotVersion, snapshot_text);

  Value timestamp = Header("timestamp", timestampVersion);
  Value meta = Value::object();
  meta["version"] = snapshotVersion;
  if (timestampListsHashes) {
    meta["length"] = static_cast<int64_t>(snapshot_text.size());
    meta["hashes"] = Value::object();
    meta["hashes"]["sha256"] = base::Sha256Hex(snapshot_text);
  }
  timestamp["meta"] = Value::object();
  timestamp["meta"]["snapshot.json"] = std::move(meta);
  WriteFile(MetadataDir() + "/timestamp.json", SignedEnvelope(timestamp, signers("timestamp")));
}

TufFetch FolderFetch(std::string base, std::string dir) {
  return [base, dir](const std::string& url, size_t limit) -> base::Result<std::string> {
    if (!url.starts_with(base)) return base::Fail("unexpected URL " + url);
    const std::string path = dir + url.substr(base.size());
    if (!base::Exists(path)) return std::unexpected(base::Error("HTTP 404", ENOENT));
    return base::ReadFileLimited(path, limit, "answer exceeds " + std::to_string(limit) + " bytes");
  };
}

// --- ZIP archives -------------------------------------------------------------------------

std::string ZipArchive(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  for (const ZipEntry& e : entries) {
    const std::string body = e.deflate ? RawDeflate(e.data) : e.data;
    const uint32_t offset = static_cast<uint32_t>(out.size());
    // The fields from "version needed" to the name's length, the same in both headers.
    std::string common;
    Put16(common, 20);
    Put16(common, 0);
    Put16(common, e.deflate ? 8 : 0);
    Put16(common, 0);
    Put16(common, 0x21);
    Put32(common, static_cast<uint32_t>(
                      crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    Put32(common, static_cast<uint32_t>(body.size()));
    Put32(common, e.declaredSize.value_or(static_cast<uint32_t>(e.data.size())));
    Put16(common, static_cast<uint32_t>(e.name.size()));

    Put32(out, 0x04034b50);
    out += common;
    Put16(out, 0);  // no extra field
    out += e.name + body;

    Put32(central, 0x02014b50);
    Put16(central, (3 << 8) | 20);  // made on Unix
    central += common;
    for (int i = 0; i < 4; ++i) Put16(central, 0);  // extra, comment, disk, internal attributes
    Put32(central, e.unixMode << 16);
    Put32(central, offset);
    central += e.name;
  }
  const uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put32(out, 0);  // disk numbers
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, cd_offset);
  Put16(out, 0);
  return out;
}

Manifest TestManifest(Module module) {
  Manifest m;
  m.schemaVersion = 1;
  m.abi = 1;
  m.minService = "0.1.0";
  m.module = std::move(module);
  m.releaseNotes = "Test release.";
  return m;
}

Module LabModule(const std::string& version, const std::vector<int>& ports) {
  Module m;
  m.id = "lab-echo";
  m.name = "Lab echo";
  m.version = version;
  m.category = "Custom";
  m.description = "Greets and echoes.";
  m.engine = "wasm";
  for (int p : ports) m.endpoints.push_back({.transport = "tcp", .port = p});
  m.publisher = "Lab";
  m.persona["banner"] = "lab-echo " + version + "\n";
  return m;
}

std::string PackageBytes(Manifest manifest, const std::optional<std::string>& engine, bool keepDigest) {
  if (engine && !keepDigest) manifest.engineSha256 = base::Sha256Hex(*engine);
  std::vector<ZipEntry> entries = {{.name = "manifest.yaml", .data = yaml::Encode(manifest)}};
  if (engine) entries.push_back({.name = "engine.wasm", .data = *engine});
  return ZipArchive(entries);
}

// --- the HTTPS stand-in -------------------------------------------------------------------

base::Result<RepoServer> RepoServer::Start(const std::string& work_dir, const std::string& serve_dir) {
  auto ca = testpeer::MakeTestCA(work_dir);
  if (!ca) return std::unexpected(ca.error());
  ::setenv("VELLASTONE_CA_FILE", ca->caFile.c_str(), 1);
  RepoServer s;
  s.rules_ = work_dir + "/rules.json";
  s.log_ = work_dir + "/requests.jsonl";
  VS_TRY(s.WriteRules());
  auto peer = testpeer::Start({testpeer::kPython, testpeer::SourcePath("internal/core/updater/testdata/repo_peer.py"),
                               "--root", serve_dir, "--cert", ca->certFile, "--key", ca->keyFile, "--rules",
                               s.rules_, "--log", s.log_});
  if (!peer) return std::unexpected(peer.error());
  s.peer_ = std::move(*peer);
  return s;
}

std::string RepoServer::URL() const { return "https://127.0.0.1:" + std::to_string(peer_.Port()); }

base::Status RepoServer::WriteRules() const {
  Value rules = Value::object();
  rules["redirect"] = redirects_;
  rules["hold"] = held_;
  rules["stall"] = stalled_;
  return base::WriteFileAtomic(rules_, base::json::Write(rules), {.sync = false});
}

base::Status RepoServer::SetRedirects(Value redirects) {
  redirects_ = std::move(redirects);
  return WriteRules();
}

base::Status RepoServer::Hold(std::vector<std::string> paths) {
  held_ = std::move(paths);
  return WriteRules();
}

base::Status RepoServer::Stall(std::vector<std::string> paths) {
  stalled_ = std::move(paths);
  return WriteRules();
}

std::vector<std::string> RepoServer::Requests() const {
  std::vector<std::string> out;
  for (const Value& line : testpeer::ReadLines(log_)) out.push_back(line.value("path", ""));
  return out;
}

}  // namespace core
