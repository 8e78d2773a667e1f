// Admission: who may start a worker, in the order of the rules below. Every test and change of
// the counts happens under the host's lock in one piece, so two admissions never both take the
// last place of a limit. Waiters hold no lock while they wait: a release hands the freed place
// on at once, and the first waiter runs the queue every 25 ms for what time alone changes.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>

#include "base/ip.h"
#include "base/net.h"
#include "core/config/catalog.h"
#include "core/enginehost/admission.h"
#include "core/enginehost/ahead.h"
#include "core/enginehost/enginehost.h"

namespace core {
namespace {

constexpr int64_t kClassLimit = 6;
constexpr int64_t kUDPLimit = 2;
constexpr int64_t kGeneralAndUDPLimit = 6;
constexpr int64_t kSourceShare = 6;
constexpr auto kStartWindow = std::chrono::seconds(1);
constexpr auto kStartMemory = std::chrono::seconds(60);
constexpr size_t kStartSources = 1024;
// The service runs at most 64 sessions, 32 of one source, so that every session it runs may wait;
// the connections it holds beyond those wait without a session of their own, up to kLongestWait
// too.
constexpr size_t kWaiting = 64;
constexpr int64_t kWaitingPerSource = 32;
constexpr auto kRetry = std::chrono::milliseconds(25);
constexpr auto kGiveWayAfter = std::chrono::seconds(5);
// A source that holds this many more places (running and waiting) than a waiter's gives way to
// it at once, however short its session so far: a flood of slow sessions from a few sources
// keeps no new visitor waiting.
constexpr int64_t kCrowded = 4;

constexpr const char* kStopped = "engine host is stopped";
constexpr const char* kReserved = "decoy worker capacity reserved for other services";
constexpr const char* kSessionLimit = "module or source session limit reached";
constexpr const char* kStartRate = "module startup rate limit reached";
constexpr const char* kCapacity = "engine worker capacity reached";
constexpr const char* kClientLeft = "decoy client left before its turn";

// An address text without an IPv6 zone, parsed; nullopt when it is no IP address.
std::optional<base::IPAddr> ParseSource(std::string_view address) {
  const size_t zone = address.find('%');
  if (zone != std::string_view::npos && address.find(':') != std::string_view::npos) address = address.substr(0, zone);
  auto ip = base::IPAddr::Parse(address);
  if (ip) ip = ip->Unmap();
  return ip;
}

void Decrement(std::map<std::string, int64_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  if (it != counts.end() && --it->second <= 0) counts.erase(it);
}

int64_t Count(const std::map<std::string, int64_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

std::string SourcePrefix(std::string_view address) {
  auto ip = ParseSource(address);
  if (!ip) return std::string(address);
  return base::IPPrefix(*ip, ip->Is4() ? 24 : 64).Masked().String();
}

std::string SourceIdentity(std::string_view address) {
  auto ip = ParseSource(address);
  if (!ip) return std::string(address);
  return ip->Is4() ? ip->String() : SourcePrefix(address);
}

bool IsAdmissionBusy(const base::Error& e) {
  const std::string& m = e.Message();
  return m == kReserved || m == kSessionLimit || m == kStartRate || m == kCapacity;
}

AdmissionSlot::AdmissionSlot(AdmissionSlot&& o) noexcept
    : host_(std::exchange(o.host_, nullptr)), id_(o.id_), key_(std::move(o.key_)), source_(std::move(o.source_)),
      class_(std::move(o.class_)), slot_(o.slot_) {}

AdmissionSlot& AdmissionSlot::operator=(AdmissionSlot&& o) noexcept {
  if (this != &o) {
    release();
    host_ = std::exchange(o.host_, nullptr);
    id_ = o.id_;
    key_ = std::move(o.key_);
    source_ = std::move(o.source_);
    class_ = std::move(o.class_);
    slot_ = o.slot_;
  }
  return *this;
}

void AdmissionSlot::release() {
  if (EngineHost* h = std::exchange(host_, nullptr)) h->ReleaseSlot(*this);
}

// One session waiting in AcquireQueued, on that call's stack; listed in waiters_ while it waits.
struct EngineHost::Waiter {
  std::string key, source, cls;
  engineipc::Limits limits;  // effective
  int conn = -1;
  Refusal last = Refusal::kNone;
  std::optional<AdmissionSlot> grant;  // filled by Dispatch
  uint64_t victim = 0;                 // the session asked to give way for this waiter
  // Woken alone when its place is granted: a release wakes only the waiters it serves, not all
  // of the queue, which would then take the host's lock one after another.
  std::condition_variable granted;
};

namespace {

std::string KeyAndSource(const std::string& key, const std::string& source) { return key + '\n' + source; }

}  // namespace

const char* EngineHost::RefusalText(Refusal r) {
  switch (r) {
    case Refusal::kReserved:
      return kReserved;
    case Refusal::kStartRate:
      return kStartRate;
    case Refusal::kCapacity:
      return kCapacity;
    default:
      return kSessionLimit;
  }
}

void EngineHost::ReleaseSlot(const AdmissionSlot& s) {
  std::lock_guard lock(mu_);
  if (s.slot_) {
    slots_.fetch_sub(1);
    if (auto it = classes_.find(s.class_); it != classes_.end() && it->second > 0) --it->second;
    if (!s.source_.empty()) {
      Decrement(sources_, s.source_);
      Decrement(keySources_, KeyAndSource(s.key_, s.source_));
    }
    running_.erase(s.id_);
  }
  Decrement(modules_, s.key_);
  Dispatch(Clock::now());
}

EngineHost::Refusal EngineHost::Check(const std::string& key, const std::string& source, const std::string& cls,
                                      const engineipc::Limits& limits, Clock::time_point now) const {
  if (!cls.empty()) {
    const int64_t held = Count(classes_, cls);
    const int64_t general_and_udp = Count(classes_, kClassGeneral) + Count(classes_, kClassUDP);
    if (held >= kClassLimit || (cls == kClassUDP && held >= kUDPLimit) ||
        (cls != kClassAuthentication && general_and_udp >= kGeneralAndUDPLimit)) {
      return Refusal::kReserved;
    }
  }
  if (Count(modules_, key) >= limits.maxSessions) return Refusal::kDecoyFull;
  if (!source.empty()) {
    if (Count(sources_, source) >= kSourceShare) return Refusal::kSourceShare;
    auto it = starts_.find(source);
    const bool open_window = it != starts_.end() && now - it->second.at < kStartWindow;
    if ((open_window && it->second.count >= kSourceStartsPerSecond) ||
        (it == starts_.end() && starts_.size() >= kStartSources)) {
      return Refusal::kStartRate;
    }
  }
  if (slots_.load() >= kWorkerSlots) return Refusal::kCapacity;
  return Refusal::kNone;
}

AdmissionSlot EngineHost::Take(const std::string& key, const std::string& source, const std::string& cls, int conn,
                               Clock::time_point now) {
  slots_.fetch_add(1);
  if (!source.empty()) {
    auto it = starts_.find(source);
    SourceStarts window{now, 0};
    if (it != starts_.end() && now - it->second.at < kStartWindow) window = it->second;
    window.count++;
    starts_[source] = window;
    sources_[source]++;
    keySources_[KeyAndSource(key, source)]++;
  }
  modules_[key]++;
  classes_[cls]++;
  const uint64_t id = ++lastSlot_;
  running_[id] = Running{key, source, cls, now, conn, false};
  // A worker booted ahead gives way to admitted work; a session's own decoy keeps its waiting
  // worker, which the session is about to take.
  if (ahead_) ahead_->GiveWay(conn >= 0 ? key : "");
  return AdmissionSlot(this, id, key, source, cls, true);
}

base::Result<AdmissionSlot> EngineHost::TryAcquireClass(const std::string& key, const std::string& raw_source,
                                                        const std::string& cls, const engineipc::Limits& limits) {
  const std::string source = raw_source.empty() ? "" : SourceIdentity(raw_source);
  const engineipc::Limits eff = limits.Effective();
  VS_TRY(eff.Validate());
  std::lock_guard lock(mu_);
  if (closed_ || stop_.stop_requested()) return base::Fail(kStopped);
  const auto now = Clock::now();
  std::erase_if(starts_, [&](const auto& e) { return now - e.second.at > kStartMemory; });
  const Refusal refused = Check(key, source, cls, eff, now);
  if (refused != Refusal::kNone) return base::Fail(RefusalText(refused));
  return Take(key, source, cls, -1, now);
}

void EngineHost::RecordRejection(const base::Error& e) {
  if (!IsAdmissionBusy(e)) return;
  rejections_.fetch_add(1);
  lastRejection_.store(base::Now().Unix());
}

base::Error EngineHost::RefuseWaiting(bool source_full) {
  base::Error busy(source_full ? kSessionLimit : kCapacity);
  RecordRejection(busy);
  return busy;
}

base::Result<AdmissionSlot> EngineHost::AcquireClass(const std::string& key, const std::string& source,
                                                     const std::string& cls, const engineipc::Limits& limits) {
  auto slot = TryAcquireClass(key, source, cls, limits);
  if (!slot) RecordRejection(slot.error());
  return slot;
}

void EngineHost::Dispatch(Clock::time_point now) {
  if (waiters_.empty() || closed_ || stop_.stop_requested()) return;
  std::erase_if(starts_, [&](const auto& e) { return now - e.second.at > kStartMemory; });
  // The source that runs the fewest first, among those the one with the fewest waiting; among
  // equals, the earliest arrival.
  struct Turn {
    int64_t running, waiting;
    Waiter* w;
  };
  std::vector<Turn> order;
  order.reserve(waiters_.size());
  for (Waiter* w : waiters_) order.push_back({Count(sources_, w->source), Count(waiting_, w->source), w});
  std::stable_sort(order.begin(), order.end(), [](const Turn& a, const Turn& b) {
    return a.running != b.running ? a.running < b.running : a.waiting < b.waiting;
  });
  for (const Turn& turn : order) {
    Waiter* w = turn.w;
    if (w->grant) continue;
    w->last = Check(w->key, w->source, w->cls, w->limits, now);
    if (w->last == Refusal::kNone) {
      w->grant.emplace(Take(w->key, w->source, w->cls, w->conn, now));
      w->granted.notify_one();
    } else {
      AskToGiveWay(*w, now);
    }
  }
}

// Asks one running session to give way to w when w waits only for a place that session holds
// and its source holds more of those places, running and waiting, than w's source (w itself not
// counted): on a full decoy its sessions of that decoy, otherwise its workers. At least two more
// once that session has had its worker for a while; kCrowded more at once. A source's sessions
// that wait before they reach the host (options.waitingElsewhere) count as waiting here too:
// when others fill the queue, a source that floods with slow sessions still shows its crowd.
void EngineHost::AskToGiveWay(Waiter& w, Clock::time_point now) {
  if (w.last != Refusal::kReserved && w.last != Refusal::kDecoyFull && w.last != Refusal::kCapacity) return;
  if (w.victim != 0 && running_.contains(w.victim)) return;
  w.victim = 0;
  const bool by_decoy = w.last == Refusal::kDecoyFull;
  std::map<std::string, int64_t> elsewhere;
  const auto waiting_elsewhere = [&](const std::string& source) {
    if (!options_.waitingElsewhere || source.empty()) return int64_t{0};
    auto [it, added] = elsewhere.try_emplace(source, 0);
    if (added) it->second = options_.waitingElsewhere(source);
    return it->second;
  };
  const auto held = [&](const std::string& key, const std::string& source) {
    if (!by_decoy) return Count(sources_, source) + Count(waiting_, source) + waiting_elsewhere(source);
    const std::string both = KeyAndSource(key, source);
    return Count(keySources_, both) + Count(keyWaiting_, both) + waiting_elsewhere(source);
  };
  const int64_t mine = held(w.key, w.source) - 1;
  // Whether w would fit once r's place is free: its counts are taken out for the test.
  const auto frees = [&](const Running& r) {
    const auto dec = [](std::map<std::string, int64_t>& m, const std::string& k) { --m[k]; };
    const auto inc = [](std::map<std::string, int64_t>& m, const std::string& k) { ++m[k]; };
    const auto adjust = [&](auto step) {
      step(classes_, r.cls);
      step(modules_, r.key);
      if (!r.source.empty()) step(sources_, r.source);
    };
    slots_.fetch_sub(1);
    adjust(dec);
    const bool fits = Check(w.key, w.source, w.cls, w.limits, now) == Refusal::kNone;
    adjust(inc);
    slots_.fetch_add(1);
    return fits;
  };
  uint64_t pick = 0;
  int64_t pick_held = 0;
  for (auto& [id, r] : running_) {
    if (r.conn < 0 || r.givingWay || (by_decoy && r.key != w.key)) continue;
    const int64_t h = held(r.key, r.source);
    const bool due = h >= mine + kCrowded || (h >= mine + 2 && now - r.started >= kGiveWayAfter);
    if (!due || !frees(r)) continue;
    if (pick == 0 || h > pick_held || (h == pick_held && r.started < running_[pick].started)) {
      pick = id;
      pick_held = h;
    }
  }
  if (pick == 0) return;
  Running& r = running_[pick];
  r.givingWay = true;
  w.victim = pick;
  // The client reader sees the end of the client's input and the engine finishes the session.
  ::shutdown(r.conn, SHUT_RD);
}

base::Result<AdmissionSlot> EngineHost::AcquireQueued(std::stop_token stop, const std::string& key,
                                                      const std::string& raw_source, const std::string& cls,
                                                      const engineipc::Limits& limits, Queue queue) {
  if (stop.stop_requested()) return base::Fail(kCanceled);
  const std::string source = raw_source.empty() ? "" : SourceIdentity(raw_source);
  const engineipc::Limits eff = limits.Effective();
  VS_TRY(eff.Validate());
  std::unique_lock lock(mu_);
  if (closed_ || stop_.stop_requested()) return base::Fail(kStopped);
  auto now = Clock::now();
  // Places that a waiter can use are theirs first.
  Dispatch(now);
  const Refusal refused = Check(key, source, cls, eff, now);
  if (refused == Refusal::kNone) return Take(key, source, cls, queue.conn, now);
  if (waiters_.size() >= kWaiting || Count(waiting_, source) >= kWaitingPerSource) {
    lock.unlock();
    const base::Error busy(RefusalText(refused));
    RecordRejection(busy);
    return base::Fail(busy);
  }
  Waiter w{key, source, cls, eff, queue.conn, refused, std::nullopt, 0, {}};
  waiters_.push_back(&w);
  const std::string key_and_source = KeyAndSource(key, source);
  waiting_[source]++;
  keyWaiting_[key_and_source]++;
  AskToGiveWay(w, now);
  base::Result<AdmissionSlot> out = std::unexpected(base::Error(kCanceled));
  bool counted = false;
  for (;;) {
    if (w.grant) {
      out = std::move(*w.grant);
      w.grant.reset();
      break;
    }
    if (stop_.stop_requested() || stop.stop_requested()) break;
    if (closed_) {
      out = base::Fail(kStopped);
      break;
    }
    now = Clock::now();
    if (now >= queue.deadline) {
      out = base::Fail(RefusalText(w.last));
      counted = true;
      break;
    }
    if (queue.conn >= 0) {
      lock.unlock();
      const bool gone = base::PeerGone(queue.conn);
      lock.lock();
      // A client that has gone gets no worker, even one granted meanwhile.
      if (gone) {
        out = base::Fail(kClientLeft);
        break;
      }
      // A place granted while the lock was given up woke nobody.
      if (w.grant) continue;
    }
    w.granted.wait_until(lock, std::min(Clock::now() + kRetry, queue.deadline));
    // The first waiter also runs the queue on time, for start windows that reopen and sessions
    // that may now give way.
    if (!w.grant && !waiters_.empty() && waiters_.front() == &w) Dispatch(Clock::now());
  }
  std::erase(waiters_, &w);
  Decrement(waiting_, source);
  Decrement(keyWaiting_, key_and_source);
  // A place granted while the wait was ending is given back outside the lock.
  std::optional<AdmissionSlot> unused = std::move(w.grant);
  lock.unlock();
  unused.reset();
  if (counted) RecordRejection(out.error());
  return out;
}

base::Result<AdmissionSlot> EngineHost::ReserveSelectedModule(const std::string& id, const engineipc::Limits& limits) {
  std::lock_guard lock(mu_);
  if (closed_ || Count(modules_, id) >= limits.Effective().maxSessions) {
    return base::Fail("selected module session limit reached");
  }
  modules_[id]++;
  return AdmissionSlot(this, 0, id, "", "", false);
}

std::string AdmissionClass(const Module& m, const std::string& transport) {
  return RemoteLogin(m) || transport == "ssh" ? kClassAuthentication : kClassGeneral;
}

}  // namespace core
