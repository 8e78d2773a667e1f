// Test fixtures of the module updater: Ed25519 role keys made by the test, a TUF repository
// in a folder signed with them, a ZIP writer that can also write the malformed archives the
// package checks refuse, module packages, and the loopback HTTPS stand-in that serves the
// repository folder. For tests only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "core/config/packages.h"
#include "core/updater/tuf.h"
#include "testpeer/testpeer.h"

namespace core {

struct TestKey {
  std::string seed;  // raw 32-byte private key
  std::string pub;   // raw 32-byte public key
  std::string keyid;

  static TestKey Make();
  base::json::Value PublicForm() const;
  std::string Sign(std::string_view data) const;  // raw 64 bytes
};

// The signed envelope of a "signed" value by the keys.
std::string SignedEnvelope(const base::json::Value& signed_value, const std::vector<const TestKey*>& signers);

// A repository folder: metadata/ and targets/ as the updater expects them under the repository
// URL. Versions, expiry and keys are plain members; Publish writes what they say.
class TestRepo {
 public:
  explicit TestRepo(std::string dir);

  const std::string& Dir() const { return dir_; }
  std::string MetadataDir() const { return dir_ + "/metadata"; }
  std::string TargetsDir() const { return dir_ + "/targets"; }

  // The root of the current version as signed JSON (the trusted root a client starts from).
  std::string Root() const { return root_; }
  // Makes the next root version with new keys for the roles given, signed by the old and the new
  // root keys, and writes it as metadata/<version>.root.json.
  void RotateRoot(const std::vector<std::string>& roles);

  // Adds or replaces a target file.
  void AddTarget(const std::string& name, std::string bytes);
  // Writes the targets, targets.json, snapshot.json and timestamp.json with the current
  // versions and expiry; `Bump` raises the three versions first.
  void Publish();
  void Bump();

  std::map<std::string, std::vector<TestKey>> keys;  // by role
  std::map<std::string, int64_t> thresholds;         // by role; 1 unless set
  bool consistentSnapshot = false;
  int64_t timestampVersion = 1, snapshotVersion = 1, targetsVersion = 1;
  std::map<std::string, base::Time> expires;  // by role; 30 days ahead unless set
  bool timestampListsHashes = true;          // the snapshot's length and hashes in the timestamp
  std::map<std::string, base::json::Value> targetCustom;

 private:
  void SignRoot(const std::vector<const TestKey*>& signers);
  base::json::Value Header(const std::string& type, int64_t version) const;

  std::string dir_;
  int64_t rootVersion_ = 1;
  std::string root_;
  std::map<std::string, std::string> targets_;
};

// Serves a TestRepo folder as files, with 404 for missing ones; a URL maps to the folder by
// its path below base (the repository URL without its trailing "/").
TufFetch FolderFetch(std::string base, std::string dir);

// --- ZIP archives -------------------------------------------------------------------------

struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = true;
  std::optional<uint32_t> declaredSize;  // the unpacked size the headers claim
  uint32_t unixMode = 0100644;
};
std::string ZipArchive(const std::vector<ZipEntry>& entries);

// A package of the manifest (as YAML) and, when given, the engine; the manifest's engineSha256
// is set from the engine unless keepDigest.
std::string PackageBytes(Manifest manifest, const std::optional<std::string>& engine, bool keepDigest = false);
// A manifest for a module release: schema and interface version 1, minimum service 0.1.0.
Manifest TestManifest(Module module);
// A repository module of its own, "lab-echo" ("Lab echo"), on TCP ports: the test engine
// greets with its banner, "lab-echo <version>" and a line feed.
Module LabModule(const std::string& version = "1.0.0", const std::vector<int>& ports = {10023});

// --- the HTTPS stand-in -------------------------------------------------------------------

// The loopback HTTPS server of a repository folder (testdata/repo_peer.py), with a test
// certificate authority that the process (and its children) trust through VELLASTONE_CA_FILE.
class RepoServer {
 public:
  static base::Result<RepoServer> Start(const std::string& work_dir, const std::string& serve_dir);
  std::string URL() const;  // https://127.0.0.1:<port>
  int Port() const { return peer_.Port(); }
  // Request path -> Location answered with 302.
  base::Status SetRedirects(base::json::Value redirects);
  // Requests for these paths wait until the list no longer holds them.
  base::Status Hold(std::vector<std::string> paths);
  // Answers to these paths stop after their head and half their body until the list no longer
  // holds them.
  base::Status Stall(std::vector<std::string> paths);
  // The paths requested so far, in order.
  std::vector<std::string> Requests() const;

 private:
  testpeer::Peer peer_;
  base::Status WriteRules() const;
  std::string rules_, log_;
  base::json::Value redirects_ = base::json::Value::object();
  std::vector<std::string> held_, stalled_;
};

}  // namespace core
