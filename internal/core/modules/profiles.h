// The stored decoy profiles kept in step with the release at every start: built-in profiles
// upgraded to the catalog's releases with the user's changes carried over, pinned profiles kept
// on their engines, missing catalog modules appended, and the one-time migrations, each guarded
// by a settings key.
#pragma once

#include "base/error.h"
#include "core/config/config.h"
#include "core/config/packages.h"
#include "core/store/store.h"

namespace core {

// The start-time upgrade of the stored configuration; it runs before the service exists and takes
// no lock. The configuration is stored (its revision one higher) only when it changed, and only
// after every step before it succeeded.
base::Status AddBundledProfiles(Store& store);

// Built-in profiles holding maxSessions 2 that the user did not choose (their package defaults
// have none and their stored override record has no maxSessions) go back to the default, while
// the members of a shared listener keep equal values. The configuration before the first such
// change is kept once under "pre-worker-capacity-v2-config".
base::Status UpgradeDefaultWorkerSessions(ModuleSettings& s, Config& cfg);

// Gives stored built-in profiles without a routing block the catalog's, when they still run the
// built-in engine of a compatible release with the default HTTP rules and have a TCP or TLS
// endpoint; a block that would make the configuration invalid is taken back.
void UpgradeBundledRouting(Config& cfg, const std::string& data_dir);

}  // namespace core
