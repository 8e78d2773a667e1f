// Test support for application updates, shared by the update, installer and service tests: a
// release key made by the test, manifests signed with it by the maintainers' signing script,
// release archives, and a loopback HTTPS download server with a test certificate authority. For
// tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "appupdate/manifest.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "testpeer/testpeer.h"

namespace appupdate::testing {

// An Ed25519 key pair made with openssl: the private key's PEM file and its trust root.
struct Key {
  std::string pem;
  Trust trust;
  std::string trustJSON;
};
base::Result<Key> MakeKey(const std::string& dir);

// The envelope of body (kept exactly as given) signed by scripts/sign-release-manifest.py.
base::Result<std::string> Sign(const Key& key, std::string_view body, const std::string& dir);

// One entry of a test archive.
struct Entry {
  enum class Kind { kFile, kDir, kSymlink };
  std::string name;
  std::string data;  // the content, or a link's target
  Kind kind = Kind::kFile;
  bool executable = false;
};
// Writes the entries to a ZIP archive as given (names unchecked, duplicates kept).
base::Status WriteZip(const std::string& path, const std::vector<Entry>& entries);

// A release as the tests publish it: the four programs (small shell scripts) and a data file.
struct TestRelease {
  std::string version = "0.1.46";
  int64_t build = 48;
  int64_t sequence = 1;
  base::Time published = base::Now().Add(-std::chrono::hours(1));
  base::Time expires = base::Now().Add(std::chrono::hours(24 * 7));
  std::string archivePath = "releases/vellastone-0.1.46-linux-amd64.zip";
  std::vector<Entry> files = DefaultFiles();

  static std::vector<Entry> DefaultFiles();
  // The archive's description (sha256 and length of `archive`, which must exist) in the body's
  // JSON form.
  base::json::Value Artifact(const std::string& archive) const;
  // The manifest body with this release's single linux-amd64 archive.
  base::json::Value Body(const std::string& archive) const;
};

// The manifest body's text, indented the way a publisher would write it.
std::string BodyText(const base::json::Value& body);

// The installer until it is built: a script, written as vellastone-app-update in dir, that
// appends its arguments as one line to installer.args beside itself, prints "rolled back" on
// standard output and "on standard error" on standard error, and exits with the status in
// installer.status there (0 without one).
base::Status WriteStandInInstaller(const std::string& dir);

// An installer transaction under app-updates with this id, last written age ago.
base::Status WriteTransaction(const std::string& data_dir, const std::string& id, std::chrono::seconds age);

// The download server (internal/appupdate/testdata/release_server.py) on 127.0.0.1 with its own
// test certificate authority, serving the files under Root(). VELLASTONE_CA_FILE must name CAFile()
// for the programs to trust it.
class ReleaseServer {
 public:
  base::Status Start(const std::string& dir);
  std::string Root() const { return root_; }
  std::string CAFile() const { return ca_.caFile; }
  // https://127.0.0.1:<port>
  std::string Base() const;
  std::string ManifestURL() const { return Base() + "/app/stable/manifest.json"; }
  // Writes a file under the root.
  base::Status Put(const std::string& path, std::string_view bytes) const;
  // Replaces the special answers: {"<path>": {"status": ..., "location": ..., ...}}.
  base::Status Routes(const base::json::Value& routes) const;
  // The paths requested so far, in order.
  std::vector<std::string> Requests() const;
  // Publishes a release: its archive at its path and its signed manifest; returns the envelope.
  base::Result<std::string> Publish(const TestRelease& release, const Key& key, const std::string& work_dir) const;

 private:
  std::string root_;
  testpeer::TestCA ca_;
  testpeer::Peer peer_;
};

}  // namespace appupdate::testing
