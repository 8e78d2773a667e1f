#include "appupdate/testing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "base/digest.h"
#include "base/file.h"
#include "base/process.h"
#include "base/random.h"
#include "base/strings.h"
#include "sdk/encoding.h"

namespace appupdate::testing {
namespace {

using namespace std::chrono_literals;

base::Result<std::string> Run(const std::vector<std::string>& args) {
  auto out = base::RunCommand(args, 30s, 1 << 20, std::nullopt, true);
  if (!out) return std::unexpected(out.error().Wrap(args[0]));
  if (!out->status.Success()) return base::Fail(args[0] + ": " + out->status.Describe() + ": " + out->out);
  return std::move(out->out);
}

}  // namespace

base::Result<Key> MakeKey(const std::string& dir) {
  Key k;
  k.pem = base::JoinPath(dir, "release-key-" + base::NewID() + ".pem");
  VS_TRY(Run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", k.pem}));
  auto trust =
      Run({testpeer::kPython, testpeer::SourcePath("scripts/sign-release-manifest.py"), "--key", k.pem, "--trust"});
  if (!trust) return std::unexpected(trust.error());
  k.trustJSON = std::string(base::TrimSpace(*trust));
  auto parsed = ParseTrust(k.trustJSON);
  if (!parsed) return std::unexpected(parsed.error());
  k.trust = *parsed;
  return k;
}

base::Result<std::string> Sign(const Key& key, std::string_view body, const std::string& dir) {
  const std::string file = base::JoinPath(dir, "body-" + base::NewID() + ".json");
  VS_TRY(base::WriteFileAtomic(file, body));
  auto out = base::RunCommand(
      {testpeer::kPython, testpeer::SourcePath("scripts/sign-release-manifest.py"), "--key", key.pem, file}, 30s,
      4 << 20);
  ::unlink(file.c_str());
  if (!out) return std::unexpected(out.error());
  if (!out->status.Success()) return base::Fail("sign-release-manifest: " + out->status.Describe());
  return std::move(out->out);
}

base::Status WriteZip(const std::string& path, const std::vector<Entry>& entries) {
  base::json::Value list = base::json::Value::array();
  for (const auto& e : entries) {
    const char* kind = e.kind == Entry::Kind::kDir ? "dir" : e.kind == Entry::Kind::kSymlink ? "symlink" : "file";
    list.push_back({{"name", e.name},
                    {"data", sdk::Base64Encode(e.data)},
                    {"kind", kind},
                    {"mode", e.executable || e.kind != Entry::Kind::kFile ? 0755 : 0644}});
  }
  const std::string spec = path + ".entries.json";
  VS_TRY(base::WriteFileAtomic(spec, base::json::Write(list)));
  base::SpawnOptions o;
  o.path = testpeer::kPython;
  o.args = {testpeer::kPython, testpeer::SourcePath("internal/appupdate/testdata/make_zip.py"), path};
  base::Fd in(::open(spec.c_str(), O_RDONLY | O_CLOEXEC));
  o.in = {.mode = base::SpawnOptions::Stdio::kFd, .fd = in.get()};
  o.err.mode = base::SpawnOptions::Stdio::kInherit;
  auto child = base::Spawn(o);
  if (!child) return std::unexpected(child.error());
  auto st = child->Wait();
  ::unlink(spec.c_str());
  if (!st) return std::unexpected(st.error());
  if (!st->Success()) return base::Fail("make_zip: " + st->Describe());
  return {};
}

base::Status WriteStandInInstaller(const std::string& dir) {
  return base::WriteFileAtomic(base::JoinPath(dir, "vellastone-app-update"), R"sh(#!/bin/sh
echo "$@" >> "$(dirname "$0")/installer.args"
echo "rolled back"
echo "on standard error" >&2
exit "$(cat "$(dirname "$0")/installer.status" 2>/dev/null || echo 0)"
)sh",
                               {.mode = 0700});
}

base::Status WriteTransaction(const std::string& data_dir, const std::string& id, std::chrono::seconds age) {
  const std::string path = base::JoinPath(data_dir, "app-updates/transaction.json");
  VS_TRY(base::WriteFileAtomic(path, R"({"id":")" + id + R"(","phase":"waiting"})"));
  const auto when = std::chrono::system_clock::now() - age;
  const timespec ts = {std::chrono::system_clock::to_time_t(when), 0};
  const timespec times[2] = {ts, ts};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return base::Fail(base::Error::Sys("utimensat", errno));
  return {};
}

std::vector<Entry> TestRelease::DefaultFiles() {
  std::vector<Entry> files;
  for (const char* program :
       {"vellastone-pot", "vellastone-dashboard", "vellastone-engine-worker", "vellastone-app-update"}) {
    files.push_back(
        {.name = program, .data = std::string("#!/bin/sh\necho ") + program + " \"$@\"\n", .executable = true});
  }
  files.push_back({.name = "share/notes/readme.txt", .data = "Release notes for the tests.\n"});
  return files;
}

base::json::Value TestRelease::Artifact(const std::string& archive) const {
  auto sum = base::ReadFileLimited(archive, 1 << 28, "archive too large");
  base::json::Value files = base::json::Value::object();
  for (const auto& f : this->files) {
    base::json::Value entry = {{"sha256", base::Sha256Hex(f.data)}, {"length", f.data.size()}};
    if (f.executable) entry["executable"] = true;
    files[f.name] = entry;
  }
  return {{"path", archivePath},
          {"sha256", sum ? base::Sha256Hex(*sum) : ""},
          {"length", sum ? sum->size() : 0},
          {"files", files}};
}

base::json::Value TestRelease::Body(const std::string& archive) const {
  base::json::Value release = {{"version", version},
                               {"build", build},
                               {"minimumUpdater", 1},
                               {"bindingApi", 1},
                               {"notes", {"Faster start.", "Fixes."}},
                               {"artifacts", {{"linux-amd64", Artifact(archive)}}}};
  return {{"schemaVersion", 1},
          {"sequence", sequence},
          {"publishedAt", published.FormatTrimmed()},
          {"expiresAt", expires.FormatTrimmed()},
          {"release", release}};
}

std::string BodyText(const base::json::Value& body) { return base::json::Write(body, 2); }

base::Status ReleaseServer::Start(const std::string& dir) {
  root_ = base::JoinPath(dir, "server");
  VS_TRY(base::MkdirAll(root_, 0700));
  auto ca = testpeer::MakeTestCA(dir);
  if (!ca) return std::unexpected(ca.error());
  ca_ = *ca;
  auto peer = testpeer::Start({testpeer::kPython, testpeer::SourcePath("internal/appupdate/testdata/release_server.py"),
                               "--cert", ca_.certFile, "--key", ca_.keyFile, "--root", root_});
  if (!peer) return std::unexpected(peer.error());
  peer_ = std::move(*peer);
  return {};
}

std::string ReleaseServer::Base() const { return "https://127.0.0.1:" + std::to_string(peer_.Port()); }

base::Status ReleaseServer::Put(const std::string& path, std::string_view bytes) const {
  return base::WriteFileAtomic(base::JoinPath(root_, path), bytes, {.mode = 0644, .dir_mode = 0755, .sync = false});
}

base::Status ReleaseServer::Routes(const base::json::Value& routes) const {
  return Put(".routes.json", base::json::Write(routes));
}

std::vector<std::string> ReleaseServer::Requests() const {
  std::vector<std::string> paths;
  for (const auto& line : testpeer::ReadLines(base::JoinPath(root_, ".requests.log"))) {
    paths.push_back(line.value("path", ""));
  }
  return paths;
}

base::Result<std::string> ReleaseServer::Publish(const TestRelease& release, const Key& key,
                                                 const std::string& work_dir) const {
  const std::string archive = base::JoinPath(root_, release.archivePath);
  VS_TRY(base::MkdirAll(base::DirName(archive), 0755));
  VS_TRY(WriteZip(archive, release.files));
  auto envelope = Sign(key, BodyText(release.Body(archive)), work_dir);
  if (!envelope) return envelope;
  VS_TRY(Put("app/stable/manifest.json", *envelope));
  return envelope;
}

}  // namespace appupdate::testing
