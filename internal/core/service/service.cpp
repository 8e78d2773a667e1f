#include "core/service/service.h"

#include <malloc.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>

#include "base/file.h"
#include "base/ip.h"
#include "base/random.h"
#include "core/config/helpers.h"
#include "core/config/packages.h"
#include "core/config/validate.h"
#include "core/modules/bundled.h"
#include "core/network/network.h"
#include "core/service/blocking_calls.h"
#include "core/store/alerting.h"

namespace core {

using namespace std::chrono_literals;

base::Result<std::string> LoadOrCreateSSHKey(const std::string& data_dir) {
  const std::string path = base::JoinPath(data_dir, "ssh-key");
  if (auto existing = base::ReadFileLimited(path, 1 << 20, "ssh-key is too large")) return *existing;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return base::Fail("generate ssh host key: key generation failed");
  BIO* bio = BIO_new(BIO_s_mem());
  const bool written = PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  EVP_PKEY_free(key);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string pem = written && len > 0 ? std::string(data, static_cast<size_t>(len)) : "";
  BIO_free(bio);
  if (pem.empty()) return base::Fail("generate ssh host key: encoding failed");
  VS_TRY(base::WriteFileAtomic(path, pem, {.temp_prefix = ".ssh-key-"}));
  return pem;
}

base::Status AddDesktopNotification(Store& store) {
  bool done = false;
  if (store.Get("desktop-default-v1", done) && done) return {};
  core::Config cfg = store.Config();
  bool has_desktop = false;
  for (const auto& n : cfg.notifications) has_desktop |= n.kind == "desktop";
  return store.Transact([&](Transaction& tx) -> base::Status {
    if (!has_desktop) {
      Notification desktop;
      desktop.id = "local-desktop";
      for (const auto& n : cfg.notifications) {
        if (n.id == desktop.id) desktop.id = "desktop-" + ID();
      }
      desktop.kind = "desktop";
      desktop.name = "This computer";
      desktop.enabled = true;
      cfg.notifications.insert(cfg.notifications.begin(), desktop);
      cfg.revision += 1;
      VS_TRY(SetSetting(tx, "config", cfg));
    }
    return SetSetting(tx, "desktop-default-v1", true);
  });
}

// Two bcrypt checks at a time keep a flood of sign-ins from taking more of the computer; the 64
// that may wait are checked within ten seconds, inside the 15 s for which the dashboard waits for
// the answer.
Service::Service(Store& store, std::string worker_path)
    : store_(store),
      worker_path_(std::move(worker_path)),
      password_checks_(std::make_unique<BlockingCalls>(2, 64, 10s)) {}

Service::~Service() { Close(); }

base::Result<std::unique_ptr<Service>> Service::NewServiceWithEngineWorker(Store& store,
                                                                         const std::string& worker_path) {
  if (worker_path.empty()) return base::Fail("engine worker path required");
  std::unique_ptr<Service> s(new Service(store, worker_path));
  if (auto started = s->Start(); !started) {
    s->ctx_.request_stop();
    return std::unexpected(started.error());
  }
  return s;
}

base::Status Service::Start() {
  instance_id_ = ID();
  log_ = diagnostics::New(store_.Dir(), "service");
  core::Config stored = store_.Config();
  config_.store(std::make_shared<const core::Config>(stored));
  started_ = Now();

  auto identities = LoadDecoyIdentities(store_.Dir());
  if (!identities) return std::unexpected(identities.error());
  identities_ = std::move(*identities);
  auto key = LoadOrCreateSSHKey(store_.Dir());
  if (!key) return std::unexpected(key.error());
  ssh_key_ = std::move(*key);
  EngineHostOptions options{identities_, ssh_key_};
  options.taskFailed = [this](std::string_view task, std::string_view what) { TaskFailed(task, what); };
  // The intake is made after the host, before the first session.
  options.waitingElsewhere = [this](const std::string& source) -> int64_t {
    return intake_ ? intake_->WaitingForASlot(source) : 0;
  };
  auto host = NewIsolatedEngineHost(ctx_.get_token(), worker_path_, std::move(options));
  if (!host) return std::unexpected(host.error());
  host_ = std::move(*host);

  const std::string before = base::json::Encode(stored);
  VS_TRY(PreserveBundledPins(stored, store_.Dir()));
  if (base::json::Encode(stored) != before) {
    stored.revision += 1;
    VS_TRY(store_.Set("config", stored));
    config_.store(std::make_shared<const core::Config>(stored));
  }
  VS_TRY(InstallBundledEngines(store_.Dir()));
  desktop_ = desktop::New(store_.Dir());
  sender_ = std::make_unique<NotificationSender>(store_, [this] { return *Config(); }, desktop_.get(),
                                                 [this](std::string topic) { Broadcast(topic); }, log_);
  StoreSettings settings(store_);
  VS_TRY(RememberOverrides(settings, stored));
  VS_TRY(MakeExplorer());
  MakeUpdater();
  sharing_ = std::make_unique<SharingSender>(store_, ctx_.get_token());
  external_ = std::make_unique<ExternalScanner>(
      store_, [this] { return Config(); }, [this](const std::string& topic) { Broadcast(topic); });
  updates_ = appupdate::New(store_.Dir());

  intake_ = std::make_unique<SessionIntake>(
      [this](PendingSession p) { SessionTask(std::move(p)); },
      [this](PendingSession& p, bool source_full) { RefuseSession(p, source_full); },
      [this](std::string_view task, std::string_view what) { TaskFailed(task, what); }, dropped_);
  {
    std::lock_guard lock(change_);
    Reconcile(std::move(stored));
  }
  StartTasks();
  log_.Record("service.ready");
  ready_ = true;
  return {};
}

void Service::StartTasks() {
  const std::stop_token stop = ctx_.get_token();
  explorer_->ExpectSchedule();
  tasks_.push_back({"discovery scheduler", std::jthread([this, stop] { explorer_->PeriodicDiscovery(stop); })});
  tasks_.push_back({"event collector", std::jthread([this] { Collect(); })});
  tasks_.push_back({"sharing sender", std::jthread([this, stop] { sharing_->Run(stop); })});
  tasks_.push_back({"external-scan loop", std::jthread([this, stop] { external_->Run(stop); })});
  tasks_.push_back({"notification sender", std::jthread([this, stop] { sender_->Run(stop); })});
  tasks_.push_back({"maintenance", std::jthread([this, stop] { Maintenance(stop); })});
  tasks_.push_back({"network watcher", std::jthread([this, stop] { WatchNetwork(stop); })});
  tasks_.push_back({"local discovery", std::jthread([this, stop] { discovery_->Run(stop); })});
  tasks_.push_back({"module updater", std::jthread([this, stop] { updater_->Run(stop); })});
  // Checks only while VELLASTONE_DISABLE_UPDATE_CHECKS is not "1", which every test sets.
  tasks_.push_back({"application update checker", std::jthread([this, stop] { updates_->Run(stop); })});
}

std::vector<std::string> Service::Tasks() const {
  std::vector<std::string> names;
  for (const Task& t : tasks_) {
    if (t.thread.joinable()) names.push_back(t.name);
  }
  return names;
}

core::Config Service::SnapshotConfig() {
  core::Config c;
  {
    // Under the lock, so that the statuses belong to the configuration they are shown with.
    std::shared_lock lock(mu_);
    c = *Config();
    for (Module& m : c.modules) {
      auto st = status_.find(m.id);
      m.status = st == status_.end() ? "disabled" : st->second;
      auto d = details_.find(m.id);
      m.detail = d == details_.end() ? "" : d->second;
    }
  }
  for (Notification& n : c.notifications) {
    for (std::string* secret : {&n.url, &n.token, &n.userKey, &n.password}) {
      if (!secret->empty()) *secret = std::string(kSecretMask);
    }
    n.detail.clear();
  }
  // A value kept only because it was stored is named where the owner can change it: on the
  // decoy's card, and beside the value.
  for (Module& m : c.modules) m.kept.clear();
  for (const KeptValue& kept : KeptValues(c)) {
    for (Module& m : c.modules) {
      if (m.id != kept.moduleId) continue;
      m.detail = m.detail.empty() ? kept.message : m.detail + "; " + kept.message;
      m.kept[kept.field] = "Kept as an earlier release stored it. New values must follow this rule: " + kept.rule + ".";
    }
    for (Notification& n : c.notifications) {
      if (n.id == kept.channelId) n.detail = kept.message;
    }
  }
  return c;
}

std::optional<Account> Service::StoredAccount() {
  Account a;
  if (!store_.Get("account", a)) return std::nullopt;
  return a;
}

base::Result<bool> Service::ReplaceAccount(const std::optional<Account>& seen, const Account& next) {
  std::lock_guard change(change_);
  const std::optional<Account> now = StoredAccount();
  const bool same = now.has_value() == seen.has_value() &&
                    (!now || (now->revision == seen->revision && now->hash == seen->hash));
  if (!same) return false;
  VS_TRY(store_.Set("account", next));
  return true;
}

void Service::Maintenance(std::stop_token stop) {
  base::Time last_prune;
  CoverageMonitor coverage;
  while (base::SleepFor(stop, 30s)) {
    coverage.Check(host_.get(), log_, Now());
    std::shared_ptr<const core::Config> c;
    {
      std::lock_guard lock(change_);
      c = Config();
      Reconcile(*c);
    }
    if (host_->ReleaseIdle()) {
      store_.ReleaseMemory();
      malloc_trim(0);
    }
    if (last_prune.IsZero() || Now().Sub(last_prune) > std::chrono::hours(1)) {
      store_.Prune(*c);
      last_prune = Now();
    }
  }
}

void Service::WatchNetwork(std::stop_token stop) {
  std::string last;
  while (base::SleepFor(stop, 5s)) {
    std::lock_guard lock(change_);
    const auto c = Config();
    const NetworkGuard guard = AssessNetwork(Networks(), *c);
    const std::string now = base::json::Encode(guard);
    if (now == last) continue;
    Reconcile(*c);
    log_.Record(guard.allowed ? "network.allowed" : "network.paused");
    Broadcast("network");
    last = now;
  }
}

void Service::Close() {
  std::call_once(close_once_, [this] {
    ctx_.request_stop();
    password_checks_->Close();
    auto join = [this](std::string_view name) {
      for (Task& t : tasks_) {
        if (t.name == name && t.thread.joinable()) t.thread.join();
      }
    };
    // Scans and discovery end first: they emit events and write the store.
    join("external-scan loop");
    if (explorer_) explorer_->Close();
    join("local discovery");
    // The periodic tasks end at the stop; they are waited for, so that none of them touches the
    // store after it is closed.
    join("maintenance");
    join("network watcher");
    // The updater's tasks start no repository request after the stop; a self-test in progress
    // ends with the engine host's stop.
    join("module updater");
    WaitForJobs();
    std::lock_guard change(change_);
    {
      std::unique_lock lock(mu_);
      for (auto& [id, instance] : plain_) instance->Stop();
      for (auto& [key, instance] : shared_) instance->Stop();
    }
    // Held connections are let go; sessions end as their connections close, and none may outlive
    // the engine host.
    if (intake_) intake_->Close(std::chrono::seconds(15));
    {
      std::unique_lock emit(emit_mu_);
      closing_ = true;
      events_.Close();
    }
    // The collector stores every event queued before the queue closed.
    join("event collector");
    join("notification sender");
    join("sharing sender");
    for (Task& t : tasks_) {
      if (t.thread.joinable()) t.thread.join();
    }
    {
      std::lock_guard lock(sub_mu_);
      for (const auto& ch : subscribers_) ch->close();
    }
    if (desktop_) desktop_->Close();
    if (host_) host_->Close();
    store_.Close();
    if (ready_) log_.Record("service.stopped");
  });
}

}  // namespace core
