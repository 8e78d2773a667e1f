// The built-in engines: where a profile's engine file lies, the legacy engine fields, and the
// installation of the engines carried inside the program into the data directory.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"
#include "core/config/config.h"

namespace core {

// <data>/bundled/<name>.wasm where name is the module's engineRef (its id when engineRef is
// empty), when that name is a built-in engine name; else the empty text.
std::string BundledEnginePath(const std::string& data_dir, const Module& m);

// The engine file a profile runs: its engineFile, else its BundledEnginePath. Built-in profiles
// keep engineFile empty in every stored or applied configuration, so that the data directory can
// move; only the copies that run a decoy carry the path.
std::string ProfileEngineFile(const std::string& data_dir, const Module& m);

// Legacy engine kinds become "wasm" with their built-in engine; a "wasm" profile without engine
// fields whose id names a built-in engine takes it; the SSH engine's TCP endpoints speak SSH.
void NormalizeEngines(Config& cfg);

// One entry of the carried integrity list engines.json.
struct BundledEngine {
  int64_t size = 0;
  std::string sha256;
  template <class V>
  void Fields(V& v) {
    v("size", size);
    v("sha256", sha256);
  }
};

// The carried integrity list, by unpacked file name ("redis.wasm").
base::Result<std::map<std::string, BundledEngine>> BundledEngineList();

// Installs or verifies every carried engine of the catalog in <data>/bundled (0700, files 0600).
// A catalog decoy whose engine the program does not carry is a build defect and fails the run.
base::Status InstallBundledEngines(const std::string& data_dir);

// One engine: nothing is written when <dir>/<name> already holds it; otherwise <name>.gz is
// unpacked through a temporary file that is checked before it replaces the target.
base::Status InstallBundledEngine(const std::string& dir, const std::string& name, int64_t size,
                                  const std::string& sha256);

// Relative engine paths stored by earlier releases that name a built-in engine
// (".../bundled/<engineRef>.wasm") or an installed release (".../modules/<id>/<version>/engine.wasm")
// become empty (the built-in engine) or the release's path in the data directory; other relative
// paths stay.
// Absolute paths of a data directory's own files, this one's or one it was copied or moved from:
// a built-in engine (".../bundled/<engineRef>.wasm") becomes empty, an installed release
// (".../modules/<id>/<version>/engine.wasm") or a preserved copy
// (".../bundled-pins/<engineRef>-<name>.wasm") is found in this data directory; other absolute
// paths stay.
void NormalizeStoredEnginePaths(Config& cfg, const std::string& data_dir);

// Gives every pinned profile that runs a built-in engine a copy of the engine installed now,
// <data>/bundled-pins/<engineRef>-<sha256>.wasm, so that a newer release's engine never replaces
// it silently. A pinned profile of another release whose engine is not installed points at
// bundled-pins/<engineRef>-unavailable.wasm, which never exists.
base::Status PreserveBundledPins(Config& cfg, const std::string& data_dir);

// A preserved engine copy (<data>/bundled-pins/<name>-<sha256>.wasm) must still hold the bytes its
// name gives the digest of: else "preserved engine copy failed integrity verification". Any other
// path passes.
base::Status VerifyPreservedEngine(const std::string& data_dir, const std::string& path);

}  // namespace core
