#include "core/enginehost/ahead.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/digest.h"
#include "base/file.h"
#include "base/json.h"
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
// An origin's replacement is booted this long before it retires (at most a quarter of its
// life), so that its decoy's sessions find an origin all the while.
constexpr auto kRenewEarly = std::chrono::seconds(10);
// Engine files whose digest is remembered between boots; far more than a configuration names.
constexpr size_t kMaxDigests = 256;
// How long a decoy whose session found no waiting worker keeps more than one.
constexpr auto kBusy = std::chrono::seconds(2);

}  // namespace

std::string WorkersAhead::EnginesKey(const std::vector<std::string>& engine_paths, bool routing,
                                     const engineipc::Limits& effective) {
  std::string key = base::json::Encode(effective);
  key += routing ? "routing" : "plain";
  for (const std::string& path : engine_paths) key += '\0' + path;
  return key;
}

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
    for (Decoy& d : decoys_) d.engines = EnginesKey(d.enginePaths, d.routing, d.limits);
    std::erase_if(visited_, [&](const std::string& key) {
      return std::none_of(decoys_.begin(), decoys_.end(), [&](const Decoy& d) { return d.key == key; });
    });
    pause_.clear();
    const auto runs = [&](const std::string& engines) {
      return std::any_of(decoys_.begin(), decoys_.end(), [&](const Decoy& d) { return d.engines == engines; });
    };
    std::erase_if(originMemory_, [&](const auto& m) { return !runs(m.first); });
    // A waiting worker of a decoy that changed goes now, and an origin that no decoy runs; the
    // rest of the pruning is the thread's.
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      auto next = std::next(it);
      if (std::find(decoys_.begin(), decoys_.end(), it->second.decoy) == decoys_.end()) Retire(it);
      it = next;
    }
    for (auto it = origins_.begin(); it != origins_.end();) {
      auto next = std::next(it);
      if (!runs(it->first)) Retire(origins_, it);
      it = next;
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
  bool copying = false;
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
    copying = !taken && origins_.contains(EnginesKey(engine_paths, routing, limits.Effective()));
    if (copying) busy_[key] = now + kBusy;
  }
  // A session that finds none is served by a copy of the origin (Copy), which wakes the booting
  // thread once it is made: the decoy's new waiting copy, forked by the same origin, comes after.
  if (!copying) wake_.notify_all();
  return taken;
}

bool WorkersAhead::Fits(const Waiter& w, const std::vector<FileStamp>& stamps,
                        const std::vector<std::string>& engine_paths, bool routing,
                        const engineipc::Limits& effective, Clock::time_point now) {
  return w.stamps == stamps && w.decoy.enginePaths == engine_paths && w.decoy.routing == routing &&
         w.decoy.limits == effective && !w.worker->Done() && now < w.retireAt;
}

std::optional<WorkersAhead::Taken> WorkersAhead::Copy(const std::vector<std::string>& engine_paths, bool routing,
                                                      const engineipc::Limits& limits) {
  if (!options_.fork) return std::nullopt;
  // The booting thread is woken once the copy is made, or has failed (see Take).
  struct WakeAfter {
    std::condition_variable_any& wake;
    ~WakeAfter() { wake.notify_all(); }
  } wake_after{wake_};
  auto stamps = Stamps(engine_paths);
  if (!stamps) return std::nullopt;
  std::shared_ptr<EngineWorker> origin;
  std::vector<std::string> digests;
  {
    std::lock_guard lock(mu_);
    auto it = origins_.find(EnginesKey(engine_paths, routing, limits.Effective()));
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

std::vector<const WorkersAhead::Decoy*> WorkersAhead::Preferred() const {
  std::vector<const Decoy*> out;
  for (const std::string& key : visited_) {
    for (const Decoy& d : decoys_) {
      if (d.key == key) out.push_back(&d);
    }
  }
  for (const Decoy& d : decoys_) {
    if (std::find(visited_.begin(), visited_.end(), d.key) == visited_.end()) out.push_back(&d);
  }
  return out;
}

std::vector<const WorkersAhead::Decoy*> WorkersAhead::Wanted() const {
  std::vector<const Decoy*> out = Preferred();
  if (out.size() > options_.maxWaiting) out.resize(options_.maxWaiting);
  return out;
}

std::vector<const WorkersAhead::Decoy*> WorkersAhead::WithOrigins() const {
  if (!options_.fork) return {};
  const size_t most = std::max(options_.maxOrigins, options_.maxWaiting);
  std::vector<const Decoy*> out;
  std::set<std::string> engines;
  for (const Decoy* d : Preferred()) {
    const std::string& e = d->engines;
    if (!engines.contains(e) && engines.size() >= most) continue;
    engines.insert(e);
    out.push_back(d);
  }
  return out;
}

std::vector<std::string> WorkersAhead::OriginRanks() const {
  std::vector<std::string> out;
  for (const Decoy* d : WithOrigins()) {
    if (std::find(out.begin(), out.end(), d->engines) == out.end()) out.push_back(d->engines);
  }
  return out;
}

uint64_t WorkersAhead::Held(const std::string& except) const {
  uint64_t held = 0;
  for (const auto& [key, w] : waiting_) held += w.memory;
  for (const auto& [engines, w] : origins_) {
    if (engines != except) held += w.memory;
  }
  return held;
}

uint64_t WorkersAhead::Yielding(const std::string& engines) const {
  const std::vector<std::string> ranks = OriginRanks();
  const auto rank = std::find(ranks.begin(), ranks.end(), engines);
  uint64_t sum = 0;
  for (auto e = rank == ranks.end() ? rank : std::next(rank); e != ranks.end(); ++e) {
    if (auto it = origins_.find(*e); it != origins_.end()) sum += it->second.memory;
  }
  return sum;
}

bool WorkersAhead::MakeRoom(const std::string& engines, uint64_t held, uint64_t need) {
  if (held + need <= options_.memoryBudget) return true;
  if (held - std::min(held, Yielding(engines)) + need > options_.memoryBudget) return false;
  const std::vector<std::string> ranks = OriginRanks();
  for (auto e = ranks.rbegin(); e != ranks.rend() && *e != engines; ++e) {
    auto it = origins_.find(*e);
    if (it == origins_.end()) continue;
    held -= std::min(held, it->second.memory);
    Retire(origins_, it);
    if (held + need <= options_.memoryBudget) break;
  }
  return held + need <= options_.memoryBudget;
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
  const std::vector<std::string> ranks = OriginRanks();
  for (auto* pool : {&waiting_, &origins_}) {
    for (auto it = pool->begin(); it != pool->end();) {
      auto next = std::next(it);
      const Waiter& w = it->second;
      const bool kept = pool == &waiting_
                            ? std::any_of(wanted.begin(), wanted.end(), [&](const Decoy* d) { return *d == w.decoy; })
                            : std::find(ranks.begin(), ranks.end(), it->first) != ranks.end();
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

WorkersAhead::Next WorkersAhead::NextToBoot(Clock::time_point now) const {
  // The boot counts as a worker of its own.
  if (options_.admitted() + static_cast<int64_t>(waiting_.size()) + 1 > options_.places) return {};
  const auto paused = [&](const Decoy* d) {
    const auto p = pause_.find(d->key);
    return p != pause_.end() && p->second > now;
  };
  const std::vector<const Decoy*> wanted = Wanted();
  // Each wanted decoy's first waiting worker, then an origin for every other decoy (and the
  // replacement of one about to retire), then further waiting workers.
  for (const Decoy* d : wanted) {
    if (!paused(d) && !waiting_.contains(d->key)) return {d, false};
  }
  for (const Decoy* d : WithOrigins()) {
    if (paused(d)) continue;
    const std::string& engines = d->engines;
    const auto it = origins_.find(engines);
    if (it != origins_.end() && now < it->second.renewAt) continue;
    // One that did not fit before waits until the less preferred ones can make room for it.
    const auto last = originMemory_.find(engines);
    const uint64_t need = last == originMemory_.end() ? 0 : last->second;
    const uint64_t held = Held(engines);
    if (held - std::min(held, Yielding(engines)) + need > options_.memoryBudget) continue;
    return {d, true};
  }
  for (const Decoy* d : wanted) {
    if (!paused(d) && waiting_.contains(d->key) && MayAdd(d->key, wanted, now)) return {d, false};
  }
  return {};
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
  w.memory = origin ? use->anonymousBytes + use->pageTableBytes : use->residentBytes;
  w.worker->Rest();
  return true;
}

void WorkersAhead::Boot(std::unique_lock<std::mutex>& lock, const Decoy& next, bool origin_only) {
  const Decoy decoy = next;
  booting_ = true;
  bootStop_ = std::stop_source();
  const std::stop_token stop = bootStop_.get_token();
  // The decoy's origin, when one is kept for these engines and limits and is not yet due to be
  // replaced.
  std::shared_ptr<EngineWorker> from;
  Waiter kept_origin;
  const std::string& engines = decoy.engines;
  if (options_.fork && !origin_only) {
    auto it = origins_.find(engines);
    if (it != origins_.end() && !it->second.worker->Done() && Clock::now() < it->second.renewAt) {
      from = it->second.worker;
      kept_origin.stamps = it->second.stamps;
      kept_origin.digests = it->second.digests;
    }
  }
  lock.unlock();
  // Outside the lock: reading the engines and booting the worker take milliseconds.
  const auto started = Clock::now();
  const auto life = std::chrono::seconds(decoy.limits.sessionSeconds) - kRetireEarly;
  Waiter w;
  w.decoy = decoy;
  w.retireAt = started + life;
  Waiter made_origin;  // an origin booted now
  made_origin.decoy = decoy;
  made_origin.retireAt = w.retireAt;
  made_origin.renewAt = w.retireAt - std::min<Clock::duration>(kRenewEarly, life / 4);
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
      if (!origin_only && from && !stop.stop_requested()) {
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
  const auto among = [&](const std::vector<const Decoy*>& decoys) {
    return !closed_ && !stop.stop_requested() &&
           std::any_of(decoys.begin(), decoys.end(), [&](const Decoy* d) { return *d == decoy; });
  };
  const std::vector<const Decoy*> wanted = Wanted();
  const bool live = among(wanted);
  const bool origin_live = among(WithOrigins());
  const bool room = options_.admitted() + static_cast<int64_t>(waiting_.size()) < options_.places;
  if (made_origin.worker) originMemory_[engines] = made_origin.memory;
  // The origins of decoys visited longer ago make room for this one's.
  const bool fits = !(live || origin_live) ||
                    MakeRoom(engines, Held(made_origin.worker ? engines : ""), w.memory + made_origin.memory);
  // A new origin is kept in place of the last one of these engines, while it fits.
  bool kept_origin_made = false;
  if (made_origin.worker) {
    if (origin_live && fits && !made_origin.worker->Done()) {
      if (auto old = origins_.find(engines); old != origins_.end()) Retire(origins_, old);
      origins_.emplace(engines, std::move(made_origin));
      kept_origin_made = true;
    } else {
      made_origin.worker->Cancel();
      retired_.push_back(std::move(made_origin.worker));
    }
  } else if (options_.fork && !from && !origin_only) {
    if (auto old = origins_.find(engines); old != origins_.end()) Retire(origins_, old);
  }
  if (origin_only) {
    if (!kept_origin_made && !stop.stop_requested()) pause_[decoy.key] = Clock::now() + kPause;
    return;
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
    if (const Next next = NextToBoot(Clock::now()); next.decoy) {
      Boot(lock, *next.decoy, next.originOnly);
      continue;
    }
    wake_.wait_for(lock, stop, kLook, [this] { return changed_; });
    changed_ = false;
  }
}

}  // namespace core
