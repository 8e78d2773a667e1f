// The scanning side of the service core's store: exposure and guidance while recording and
// reading, the one-time guidance migration and scan retention.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "core/store/store.h"

namespace core {

// Fills the store's exposure, guidance, guidance-migration and scan-pruning steps.
StoreHooks AddScanHooks(StoreHooks hooks);

// The one-time rewrite of stored discovery events and incidents with recomputed exposure and
// guidance; settings key "risk-guidance-version" is 2 once it has finished. A backup precedes it
// when discovery events exist.
base::Status MigrateRiskGuidance(Store& store);

// Deletes finished scan jobs older than the retention (0 or less: 30 days), keeps the 20 newest
// finished ones, and deletes the oldest finished jobs while the scan hosts' data exceed 64 MiB.
// Errors are ignored; a running job is never deleted.
void PruneScans(Store& store, int64_t retentionDays);

}  // namespace core
