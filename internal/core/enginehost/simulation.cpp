#include "core/enginehost/simulation.h"

#include <chrono>

#include "base/digest.h"
#include "base/json.h"
#include "core/enginehost/identity.h"
#include "core/enginehost/wait.h"
#include "engineipc/codec.h"
#include "engineipc/validate.h"

namespace core {
namespace {

constexpr auto kIdle = std::chrono::seconds(600);
constexpr auto kLeaseWait = std::chrono::seconds(4);

// The one-shot signal of a lease given back.
struct Released {
  std::mutex mu;
  std::condition_variable_any cv;
  bool fired = false;
  void Fire() {
    {
      std::lock_guard lock(mu);
      fired = true;
    }
    cv.notify_all();
  }
};

}  // namespace

struct SimulationLease::Entry {
  std::string data;
  base::Time touched;
  bool busy = false;
  std::shared_ptr<Released> released;
};

SimulationLease::SimulationLease(SimulationLease&& o) noexcept
    : cache_(std::exchange(o.cache_, nullptr)),
      entry_(std::move(o.entry_)),
      closed_(std::exchange(o.closed_, true)),
      readOnly_(o.readOnly_) {}

SimulationLease& SimulationLease::operator=(SimulationLease&& o) noexcept {
  if (this != &o) {
    Close();
    cache_ = std::exchange(o.cache_, nullptr);
    entry_ = std::move(o.entry_);
    closed_ = std::exchange(o.closed_, true);
    readOnly_ = o.readOnly_;
  }
  return *this;
}

std::string SimulationLease::Load() const {
  if (!cache_) return "";
  std::lock_guard lock(cache_->mu_);
  return entry_->data;
}

base::Status SimulationLease::Store(std::string_view state) {
  VS_TRY(engineipc::ValidateSimulation(state));
  if (!cache_) return base::Fail("simulation transaction is closed");
  std::lock_guard lock(cache_->mu_);
  if (closed_) return base::Fail("simulation transaction is closed");
  if (!readOnly_) entry_->data = std::string(state);
  return {};
}

void SimulationLease::Close() {
  if (!cache_) return;
  if (readOnly_) {
    std::lock_guard lock(cache_->mu_);
    closed_ = true;
    return;
  }
  std::shared_ptr<Released> released;
  {
    std::lock_guard lock(cache_->mu_);
    if (closed_) return;
    closed_ = true;
    entry_->busy = false;
    entry_->touched = base::Now();
    released = entry_->released;
  }
  released->Fire();
}

base::Result<SimulationLease> SimulationCache::Acquire(std::stop_token stop, const std::string& key) {
  return Take(std::move(stop), key, false);
}

base::Result<SimulationLease> SimulationCache::AcquireOrRead(std::stop_token stop, const std::string& key) {
  return Take(std::move(stop), key, true);
}

base::Result<SimulationLease> SimulationCache::Take(std::stop_token stop, const std::string& key,
                                                    bool read_when_busy) {
  const auto deadline = Clock::now() + kLeaseWait;
  for (;;) {
    if (stop.stop_requested()) return base::Fail("context canceled");
    if (Clock::now() >= deadline && !read_when_busy) return base::Fail("simulation transaction is busy");
    std::shared_ptr<Released> released;
    {
      std::lock_guard lock(mu_);
      const base::Time now = base::Now();
      PruneLocked(now);
      auto it = entries_.find(key);
      if (it == entries_.end()) {
        if (entries_.size() >= kSimulationEntries && !DropLeastRecentLocked()) {
          return base::Fail("simulation capacity reached");
        }
        it = entries_.emplace(key, std::make_shared<SimulationLease::Entry>()).first;
      }
      auto& entry = it->second;
      if (!entry->busy) {
        entry->busy = true;
        entry->released = std::make_shared<Released>();
        entry->touched = now;
        SimulationLease lease(this, entry);
        lease.closed_ = false;
        return lease;
      }
      if (read_when_busy && Clock::now() >= deadline) {
        SimulationLease lease(this, entry);
        lease.closed_ = false;
        lease.readOnly_ = true;
        return lease;
      }
      released = entry->released;
    }
    std::unique_lock lock(released->mu);
    if (!released->cv.wait_until(lock, stop, deadline, [&] { return released->fired; })) {
      if (stop.stop_requested()) return base::Fail("context canceled");
      if (!read_when_busy) return base::Fail("simulation transaction is busy");
    }
  }
}

bool SimulationCache::DropLeastRecentLocked() {
  auto oldest = entries_.end();
  for (auto e = entries_.begin(); e != entries_.end(); ++e) {
    if (!e->second->busy && (oldest == entries_.end() || e->second->touched < oldest->second->touched)) oldest = e;
  }
  if (oldest == entries_.end()) return false;
  entries_.erase(oldest);
  return true;
}

void SimulationCache::PruneLocked(base::Time now) {
  std::erase_if(entries_, [&](const auto& e) { return !e.second->busy && now.Sub(e.second->touched) >= kIdle; });
}

void SimulationCache::Prune(base::Time now) {
  std::lock_guard lock(mu_);
  PruneLocked(now);
}

void SimulationCache::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

size_t SimulationCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::string SimulationKey(const Session& s, const std::string& digest) {
  const Module& m = s.module;
  base::json::Value digest_numbers = base::json::Value::array();
  for (unsigned char c : digest) digest_numbers.push_back(static_cast<int>(c));
  base::json::Value key = base::json::Value::array();
  key.push_back(s.NetworkID);
  key.push_back(s.IP);
  key.push_back(s.SourceMAC);
  key.push_back(m.id);
  key.push_back(m.simulationVersion);
  key.push_back(std::move(digest_numbers));
  key.push_back(base::json::ToValue(m.persona));
  key.push_back(base::json::ToValue(EngineFiles(m)));
  key.push_back(base::json::ToValue(m.commands));
  return base::Sha256(base::json::Write(key));
}

}  // namespace core
