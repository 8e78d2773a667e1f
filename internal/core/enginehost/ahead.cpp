#include "core/enginehost/ahead.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/digest.h"
#include "base/file.h"
#include "core/enginehost/enginehost.h"
#include "core/enginehost/worker.h"
#include "workersandbox/usage.h"

namespace core {
namespace {

// How often the booting thread looks for waiting workers that ended, when nothing wakes it.
constexpr auto kLook = std::chrono::milliseconds(200);
// How long a decoy whose worker could not be kept waits before another is booted for it.
constexpr auto kPause = std::chrono::seconds(5);
// A waiting worker is retired this long before its limits' sessionSeconds end it.
constexpr auto kRetireEarly = std::chrono::seconds(1);
// Engine files whose digest is remembered between boots; far more than a configuration names.
constexpr size_t kMaxDigests = 256;
// How long a decoy whose session found no waiting worker keeps more than one.
constexpr auto kBusy = std::chrono::seconds(2);

}  // namespace

WorkersAhead::WorkersAhead(Options o) : options_(std::move(o)) {
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

WorkersAhead::~WorkersAhead() { Close(); }

void WorkersAhead::Close() {
  Pool dropped, origins;
  std::vector<std::shared_ptr<EngineWorker>> retired;
  {
    std::lock_guard lock(mu_);
    closed_ = changed_ = true;
    bootStop_.request_stop();
    dropped.swap(waiting_);
    origins.swap(origins_);
    decoys_.clear();
  }
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  {
    std::lock_guard lock(mu_);
    retired.swap(retired_);
  }
  for (auto& [key, w] : dropped) w.worker->Close();
  for (auto& [key, w] : origins) w.worker->Close();
  for (auto& w : retired) w->Close();
}

base::Result<std::vector<WorkersAhead::FileStamp>> WorkersAhead::Stamps(const std::vector<std::string>& paths) {
  std::vector<FileStamp> out;
  for (const std::string& p : paths) {
    auto st = base::Stat(p);
    if (!st) return std::unexpected(st.error());
    out.push_back({st->st_dev, st->st_ino, st->st_size,
                   static_cast<int64_t>(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec});
  }
  return out;
}

void WorkersAhead::Keep(std::vector<Decoy> decoys) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    decoys_ = std::move(decoys);
    std::erase_if(visited_, [&](const std::string& key) {
      return std::none_of(decoys_.begin(), decoys_.end(), [&](const Decoy& d) { return d.key == key; });
    });
    pause_.clear();
    // A waiting worker of a decoy that changed goes now; the rest of the pruning is the thread's.
    for (auto* pool : {&waiting_, &origins_}) {
      for (auto it = pool->begin(); it != pool->end();) {
        auto next = std::next(it);
        if (std::find(decoys_.begin(), decoys_.end(), it->second.decoy) == decoys_.end()) Retire(*pool, it);
        it = next;
      }
    }
    changed_ = true;
  }
  wake_.notify_all();
}

std::optional<WorkersAhead::Taken> WorkersAhead::Take(const std::string& key,
                                                      const std::vector<std::string>& engine_paths, bool routing,
                                                      const engineipc::Limits& limits) {
  // Stamped outside the lock; a file replaced since the boot has another stamp.
  auto stamps = Stamps(engine_paths);
  std::optional<Taken> taken;
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    if (std::any_of(decoys_.begin(), decoys_.end(), [&](const Decoy& d) { return d.key == key; })) {
      std::erase(visited_, key);
      visited_.insert(visited_.begin(), key);
    }
    changed_ = true;
    const auto now = Clock::now();
    for (auto [it, end] = waiting_.equal_range(key); it != end && !taken;) {
      auto next = std::next(it);
      const Waiter& w = it->second;
      if (stamps && Fits(w, *stamps, engine_paths, routing, limits.Effective(), now)) {
        taken = Taken{std::move(it->second.worker), std::move(it->second.digests)};
        waiting_.erase(it);
      } else {
        Retire(it);
      }
      it = next;
    }
    if (!taken && options_.fork && origins_.contains(key)) busy_[key] = now + kBusy;
  }
  wake_.notify_all();
  return taken;
}

bool WorkersAhead::Fits(const Waiter& w, const std::vector<FileStamp>& stamps,
                        const std::vector<std::string>& engine_paths, bool routing,
                        const engineipc::Limits& effective, Clock::time_point now) {
  return w.stamps == stamps && w.decoy.enginePaths == engine_paths && w.decoy.routing == routing &&
         w.decoy.limits == effective && !w.worker->Done() && now < w.retireAt;
}

std::optional<WorkersAhead::Taken> WorkersAhead::Copy(const std::string& key,
                                                      const std::vector<std::string>& engine_paths, bool routing,
                                                      const engineipc::Limits& limits) {
  if (!options_.fork) return std::nullopt;
  auto stamps = Stamps(engine_paths);
  if (!stamps) return std::nullopt;
  std::shared_ptr<EngineWorker> origin;
  std::vector<std::string> digests;
  {
    std::lock_guard lock(mu_);
    auto it = origins_.find(key);
    if (closed_ || it == origins_.end()) return std::nullopt;
    const Waiter& o = it->second;
    if (!Fits(o, *stamps, engine_paths, routing, limits.Effective(), Clock::now())) {
      return std::nullopt;
    }
    // Held beyond the lock: an origin retired meanwhile refuses the copy, which is then not made.
    origin = o.worker;
    digests = o.digests;
  }
  auto copy = options_.fork(std::stop_token(), *origin, limits);
  if (!copy) return std::nullopt;
  return Taken{std::move(*copy), std::move(digests)};
}

void WorkersAhead::GiveWay(const std::string& admitted_key) {
  bool dropped = false;
  {
    std::lock_guard lock(mu_);
    if (booting_ && options_.admitted() + static_cast<int64_t>(waiting_.size()) + 1 > options_.places) {
      bootStop_.request_stop();
      booting_ = false;
    }
    while (!waiting_.empty() && options_.admitted() + static_cast<int64_t>(waiting_.size()) > options_.places) {
      // The least preferred goes first: a decoy not among the wanted ones, then the last of them.
      const std::vector<const Decoy*> wanted = Wanted();
      const auto rank = [&](const std::string& key) {
        if (key == admitted_key) return wanted.size() + 2;
        for (size_t i = 0; i < wanted.size(); ++i) {
          if (wanted[i]->key == key) return wanted.size() - i;
        }
        return size_t{0};
      };
      auto victim = waiting_.begin();
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (rank(it->first) < rank(victim->first)) victim = it;
      }
      if (victim->first == admitted_key && waiting_.count(admitted_key) == 1) break;
      Retire(victim);
      dropped = true;
    }
  }
  if (dropped) wake_.notify_all();
}

size_t WorkersAhead::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

uint64_t WorkersAhead::Memory() const {
  std::lock_guard lock(mu_);
  uint64_t sum = 0;
  for (const auto& [key, w] : waiting_) sum += w.memory;
  for (const auto& [key, w] : origins_) sum += w.memory;
  return sum;
}

size_t WorkersAhead::Origins() const {
  std::lock_guard lock(mu_);
  return origins_.size();
}

void WorkersAhead::Retire(Pool::iterator it) { Retire(waiting_, it); }

void WorkersAhead::Retire(Pool& from, Pool::iterator it) {
  it->second.worker->Cancel();
  retired_.push_back(std::move(it->second.worker));
  from.erase(it);
  changed_ = true;
}

std::vector<const WorkersAhead::Decoy*> WorkersAhead::Wanted() const {
  std::vector<const Decoy*> out;
  for (const std::string& key : visited_) {
    for (const Decoy& d : decoys_) {
      if (d.key == key) out.push_back(&d);
    }
  }
  for (const Decoy& d : decoys_) {
    if (std::find(visited_.begin(), visited_.end(), d.key) == visited_.end()) out.push_back(&d);
  }
  if (out.size() > options_.maxWaiting) out.resize(options_.maxWaiting);
  return out;
}

size_t WorkersAhead::Share(const std::string& key, const std::vector<const Decoy*>& wanted,
                           Clock::time_point now) const {
  const auto busy = busy_.find(key);
  if (busy == busy_.end() || busy->second <= now || wanted.size() >= options_.maxWaiting) return 1;
  return 1 + options_.maxWaiting - wanted.size();
}

bool WorkersAhead::MayAdd(const std::string& key, const std::vector<const Decoy*>& wanted,
                          Clock::time_point now) const {
  const size_t n = waiting_.count(key);
  if (n == 0) return true;
  if (n >= Share(key, wanted, now)) return false;
  // A further one leaves room for the first one of every wanted decoy that has none, so that
  // several busy decoys together stay within maxWaiting.
  const size_t without = static_cast<size_t>(
      std::count_if(wanted.begin(), wanted.end(), [&](const Decoy* d) { return !waiting_.contains(d->key); }));
  return waiting_.size() + without < options_.maxWaiting;
}

void WorkersAhead::Prune(Clock::time_point now) {
  const std::vector<const Decoy*> wanted = Wanted();
  for (auto* pool : {&waiting_, &origins_}) {
    for (auto it = pool->begin(); it != pool->end();) {
      auto next = std::next(it);
      const Waiter& w = it->second;
      const bool kept = std::any_of(wanted.begin(), wanted.end(), [&](const Decoy* d) { return *d == w.decoy; });
      if (!kept || w.worker->Done() || now >= w.retireAt) Retire(*pool, it);
      it = next;
    }
  }
  std::erase_if(busy_, [&](const auto& b) { return b.second <= now; });
  // A decoy no longer busy keeps one.
  for (const Decoy* d : wanted) {
    const size_t share = Share(d->key, wanted, now);
    for (size_t n = waiting_.count(d->key); n > share; --n) Retire(waiting_.find(d->key));
  }
}

const WorkersAhead::Decoy* WorkersAhead::NextToBoot(Clock::time_point now) const {
  // The boot counts as a worker of its own.
  if (options_.admitted() + static_cast<int64_t>(waiting_.size()) + 1 > options_.places) return nullptr;
  const std::vector<const Decoy*> wanted = Wanted();
  // Each wanted decoy's first waiting worker before any decoy's further ones.
  for (const bool further : {false, true}) {
    for (const Decoy* d : wanted) {
      const auto paused = pause_.find(d->key);
      if (paused != pause_.end() && paused->second > now) continue;
      const size_t n = waiting_.count(d->key);
      if (further ? n > 0 && MayAdd(d->key, wanted, now) : n == 0) return d;
    }
  }
  return nullptr;
}

bool WorkersAhead::BootFromFiles(std::stop_token stop, const Decoy& decoy, const std::vector<FileStamp>& before,
                                 bool origin, Waiter& w) {
  std::vector<std::string> engines;
  std::vector<std::string> digests;
  for (size_t i = 0; i < decoy.enginePaths.size(); ++i) {
    const std::string& path = decoy.enginePaths[i];
    auto bytes = ReadEngineFile(path);
    if (!bytes) return false;
    digests.push_back(Digest(path, before[i], *bytes));
    engines.push_back(std::move(*bytes));
  }
  auto after = Stamps(decoy.enginePaths);
  if (!after || *after != before) return false;
  if (digests_.size() > kMaxDigests) digests_.clear();
  for (size_t i = 0; i < digests.size(); ++i) {
    digests_.insert_or_assign(decoy.enginePaths[i], std::make_pair(before[i], digests[i]));
  }
  w.digests = std::move(digests);
  w.stamps = before;
  auto worker = options_.boot(stop, engines, decoy.routing, decoy.limits, origin);
  if (!worker) return false;
  w.worker = std::move(*worker);
  auto use = workersandbox::Usage(w.worker->Pid());
  if (!use) return false;
  w.memory = use->residentBytes;
  w.worker->Rest();
  return true;
}

void WorkersAhead::Boot(std::unique_lock<std::mutex>& lock, const Decoy& next) {
  const Decoy decoy = next;
  booting_ = true;
  bootStop_ = std::stop_source();
  const std::stop_token stop = bootStop_.get_token();
  // The decoy's origin, when one is kept for these engines and limits.
  std::shared_ptr<EngineWorker> from;
  Waiter kept_origin;
  if (options_.fork) {
    auto it = origins_.find(decoy.key);
    if (it != origins_.end() && it->second.decoy == decoy && !it->second.worker->Done() &&
        Clock::now() < it->second.retireAt) {
      from = it->second.worker;
      kept_origin.stamps = it->second.stamps;
      kept_origin.digests = it->second.digests;
    }
  }
  lock.unlock();
  // Outside the lock: reading the engines and booting the worker take milliseconds.
  const auto started = Clock::now();
  Waiter w;
  w.decoy = decoy;
  w.retireAt = started + std::chrono::seconds(decoy.limits.sessionSeconds) - kRetireEarly;
  Waiter made_origin;  // an origin booted now
  made_origin.decoy = decoy;
  made_origin.retireAt = w.retireAt;
  bool booted = false;
  if (auto before = Stamps(decoy.enginePaths)) {
    if (!options_.fork) {
      booted = BootFromFiles(stop, decoy, *before, false, w);
    } else {
      // An origin whose files changed since it booted is replaced.
      if (from && kept_origin.stamps != *before) from.reset();
      if (!from && BootFromFiles(stop, decoy, *before, true, made_origin)) {
        from = made_origin.worker;
        kept_origin.stamps = made_origin.stamps;
        kept_origin.digests = made_origin.digests;
      }
      if (from && !stop.stop_requested()) {
        if (auto copy = options_.fork(stop, *from, decoy.limits)) {
          w.worker = std::move(*copy);
          w.stamps = kept_origin.stamps;
          w.digests = kept_origin.digests;
          if (auto own = workersandbox::PrivateBytes(w.worker->Pid())) {
            w.memory = *own;
            w.worker->Rest();
            booted = true;
          }
        }
      }
    }
  }
  lock.lock();
  booting_ = false;
  const std::vector<const Decoy*> wanted = Wanted();
  const bool still_wanted = std::any_of(wanted.begin(), wanted.end(), [&](const Decoy* d) { return *d == decoy; });
  uint64_t held = 0;
  for (const auto& [key, other] : waiting_) held += other.memory;
  for (const auto& [key, other] : origins_) {
    if (key != decoy.key || !made_origin.worker) held += other.memory;
  }
  const bool room = options_.admitted() + static_cast<int64_t>(waiting_.size()) < options_.places;
  const bool fits = held + w.memory + made_origin.memory <= options_.memoryBudget;
  const bool live = !closed_ && !stop.stop_requested() && still_wanted;
  // A new origin is kept in place of the decoy's last one, while it fits.
  if (made_origin.worker) {
    if (live && fits && !made_origin.worker->Done()) {
      if (auto old = origins_.find(decoy.key); old != origins_.end()) Retire(origins_, old);
      origins_.emplace(decoy.key, std::move(made_origin));
    } else {
      made_origin.worker->Cancel();
      retired_.push_back(std::move(made_origin.worker));
    }
  } else if (options_.fork && !from) {
    if (auto old = origins_.find(decoy.key); old != origins_.end()) Retire(origins_, old);
  }
  if (booted && live && room && fits && !w.worker->Done() &&
      MayAdd(decoy.key, wanted, Clock::now())) {
    waiting_.emplace(decoy.key, std::move(w));
    return;
  }
  if ((!booted && !stop.stop_requested()) || !fits) pause_[decoy.key] = Clock::now() + kPause;
  if (w.worker) {
    w.worker->Cancel();
    retired_.push_back(std::move(w.worker));
  }
}

std::string WorkersAhead::Digest(const std::string& path, const FileStamp& stamp, std::string_view bytes) {
  // A stamp that matched before the read and matches after it (the caller checks) names the
  // same bytes as at the last boot, so a waiting worker's replacement does not hash them again.
  auto it = digests_.find(path);
  if (it != digests_.end() && it->second.first == stamp) return it->second.second;
  return base::Sha256(bytes);
}

void WorkersAhead::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested() && !closed_) {
    Prune(Clock::now());
    if (!retired_.empty()) {
      std::vector<std::shared_ptr<EngineWorker>> reap;
      reap.swap(retired_);
      lock.unlock();
      for (auto& w : reap) w->Close();
      reap.clear();
      lock.lock();
      continue;
    }
    if (const Decoy* next = NextToBoot(Clock::now())) {
      Boot(lock, *next);
      continue;
    }
    wake_.wait_for(lock, stop, kLook, [this] { return changed_; });
    changed_ = false;
  }
}

}  // namespace core
