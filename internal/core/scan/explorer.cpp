#include "base/time.h"
#include "core/scan/scan.h"

namespace core {

base::Result<std::unique_ptr<Explorer>> Explorer::New(Store& store) {
  VS_TRY(store.Transact([](Transaction& tx) -> base::Status {
    auto interrupted = tx.Exec(
        "UPDATE scan_jobs SET state='interrupted',data=json_set(data,'$.state','interrupted','$.phase','Stopped',"
        "'$.message','Background service restarted; partial results retained','$.finished',?) WHERE state='running'",
        base::Now().FormatTrimmed());
    if (!interrupted) return std::unexpected(interrupted.error());
    // The onboarding record belongs to onboarding: only its state changes here.
    auto onboarding = tx.Exec(
        "UPDATE settings SET value=json_set(value,'$.state','interrupted') WHERE key='onboarding' AND "
        "json_valid(value) AND json_extract(value,'$.state')='running'");
    if (!onboarding) return std::unexpected(onboarding.error());
    return {};
  }));
  return std::unique_ptr<Explorer>(new Explorer());
}

bool Explorer::Closing() {
  std::lock_guard lock(mu_);
  return closing_;
}

void Explorer::Close() {
  std::unique_lock lock(mu_);
  closing_ = true;
  if (cancel_ && cause_.empty()) {
    cause_ = "Background service stopped";
    cancel_->request_stop();
  }
  idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace core
