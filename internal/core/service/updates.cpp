// The module updater's view of the service, and the tasks that the update routes start.
#include "core/service/service.h"

namespace core {

class ServiceUpdaterHost : public UpdaterHost {
 public:
  explicit ServiceUpdaterHost(Service& s) : s_(s) {}
  Store& UpdaterStore() override { return s_.store_; }
  core::Config Config() override { return *s_.Config(); }
  core::Config SnapshotConfig() override { return s_.SnapshotConfig(); }
  std::mutex& ChangeLock() override { return s_.change_; }
  void Reconcile(core::Config cfg) override { s_.Reconcile(std::move(cfg)); }
  void Broadcast(const std::string& topic) override { s_.Broadcast(topic); }
  base::Status ValidateLimits(const std::string& engine_path, const engineipc::Limits& limits) override {
    return s_.host_->ValidateLimits(engine_path, limits);
  }

 private:
  Service& s_;
};

void Service::MakeUpdater() {
  updater_host_ = std::make_unique<ServiceUpdaterHost>(*this);
  updater_ = std::make_unique<ModuleUpdater>(*updater_host_, log_, ctx_.get_token());
}

bool Service::StartJob(std::function<void()> work) {
  {
    std::lock_guard lock(jobs_mu_);
    if (ctx_.stop_requested()) return false;
    ++jobs_;
  }
  std::thread([this, work = std::move(work)] {
    work();
    std::lock_guard lock(jobs_mu_);
    --jobs_;
    jobs_cv_.notify_all();
  }).detach();
  return true;
}

void Service::WaitForJobs() {
  std::unique_lock lock(jobs_mu_);
  jobs_cv_.wait(lock, [this] { return jobs_ == 0; });
}

}  // namespace core
