// The module package: a ZIP file holding "manifest.yaml" and, optionally, the module's own
// engine "engine.wasm", and the checks it passes before it may come near the configuration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/config/packages.h"

namespace core {

inline constexpr int64_t kMaxPackageBytes = 20 << 20;
inline constexpr int64_t kMaxPackageEntryBytes = 16 << 20;
inline constexpr int kMaxPackageEntries = 16;
// The alert policy version this service applies to module events.
inline constexpr int64_t kAlertPolicyVersion = 1;

struct ModulePackage {
  bool hasEngine = false;  // false: the module runs a built-in engine
  std::string engine;
  Manifest manifest;   // its module with the engine fields normalised
};

// Reads and checks a package: its shape, the manifest (decoded strictly), the versions and
// policies it asks for, the module profile on its own in the default configuration, and the
// engine's digest or the built-in engine it names. Keeps no state and writes nothing.
base::Result<ModulePackage> ReadPackage(std::string_view bytes);

}  // namespace core
