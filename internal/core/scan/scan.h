// The scanning side of the service core: the store steps it owns (exposure and guidance while
// recording and reading, the one-time guidance migration, scan retention) and the Explorer, which
// runs the home network's scan jobs, one at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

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

// Runs the home network's scan jobs, at most one at a time. Built once by the service.
class Explorer {
 public:
  // Marks stored jobs left running as interrupted by the restart and a running first-run scan of
  // the onboarding record as interrupted; a database failure fails the service's start.
  static base::Result<std::unique_ptr<Explorer>> New(Store& store);

  // No job starts afterwards; a running job is cancelled with the cause "Background service
  // stopped". Returns when the job task has ended. Later calls return at once.
  void Close();

  bool Closing();

 private:
  Explorer() = default;

  std::mutex mu_;  // guards cancel_, cause_ and closing_
  std::optional<std::stop_source> cancel_;
  std::string cause_;  // why the running job was cancelled; the first cause wins
  bool closing_ = false;
  // The one running job task.
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace core
