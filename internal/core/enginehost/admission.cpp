// Admission: who may start a worker, in the order of the rules below. Every test and change of
// the counts happens under the host's lock in one piece, so two admissions never both take the
// last place of a limit.
#include <algorithm>
#include <chrono>

#include "base/ip.h"
#include "base/sync.h"
#include "core/config/catalog.h"
#include "core/enginehost/admission.h"
#include "core/enginehost/enginehost.h"

namespace core {
namespace {

constexpr int64_t kClassLimit = 6;
constexpr int64_t kUDPLimit = 2;
constexpr int64_t kGeneralAndUDPLimit = 6;
constexpr int64_t kSourceSessions = 4;
constexpr int64_t kSourceStartsPerWindow = 16;
constexpr auto kStartWindow = std::chrono::seconds(1);
constexpr auto kStartMemory = std::chrono::seconds(60);
constexpr size_t kStartSources = 1024;
constexpr int64_t kWaiting = 32;
constexpr int64_t kWaitingPerSource = 12;
constexpr auto kLongestWait = std::chrono::seconds(5);
constexpr auto kRetry = std::chrono::milliseconds(25);

constexpr const char* kStopped = "engine host is stopped";
constexpr const char* kReserved = "decoy worker capacity reserved for other services";
constexpr const char* kSessionLimit = "module or source session limit reached";
constexpr const char* kStartRate = "module startup rate limit reached";
constexpr const char* kCapacity = "engine worker capacity reached";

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
    : host_(std::exchange(o.host_, nullptr)), key_(std::move(o.key_)), source_(std::move(o.source_)),
      class_(std::move(o.class_)), slot_(o.slot_) {}

AdmissionSlot& AdmissionSlot::operator=(AdmissionSlot&& o) noexcept {
  if (this != &o) {
    release();
    host_ = std::exchange(o.host_, nullptr);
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

void EngineHost::ReleaseSlot(const AdmissionSlot& s) {
  std::lock_guard lock(mu_);
  if (s.slot_) {
    slots_.fetch_sub(1);
    if (auto it = classes_.find(s.class_); it != classes_.end() && it->second > 0) --it->second;
    if (!s.source_.empty()) Decrement(sources_, s.source_);
  }
  Decrement(modules_, s.key_);
}

base::Result<AdmissionSlot> EngineHost::TryAcquireClass(const std::string& key, const std::string& raw_source,
                                                        const std::string& cls, const engineipc::Limits& limits) {
  const std::string source = raw_source.empty() ? "" : SourceIdentity(raw_source);
  const engineipc::Limits eff = limits.Effective();
  VS_TRY(eff.Validate());
  std::lock_guard lock(mu_);
  if (closed_ || stop_.stop_requested()) return base::Fail(kStopped);
  if (!cls.empty()) {
    const int64_t held = Count(classes_, cls);
    const int64_t general_and_udp = Count(classes_, kClassGeneral) + Count(classes_, kClassUDP);
    if (held >= kClassLimit || (cls == kClassUDP && held >= kUDPLimit) ||
        (cls != kClassAuthentication && general_and_udp >= kGeneralAndUDPLimit)) {
      return base::Fail(kReserved);
    }
  }
  if (Count(modules_, key) >= eff.maxSessions || (!source.empty() && Count(sources_, source) >= kSourceSessions)) {
    return base::Fail(kSessionLimit);
  }
  const auto now = Clock::now();
  SourceStarts window{now, 0};
  if (!source.empty()) {
    std::erase_if(starts_, [&](const auto& e) { return now - e.second.at > kStartMemory; });
    auto it = starts_.find(source);
    if (it != starts_.end() && now - it->second.at < kStartWindow) window = it->second;
    if (window.count >= kSourceStartsPerWindow || (it == starts_.end() && starts_.size() >= kStartSources)) {
      return base::Fail(kStartRate);
    }
  }
  if (slots_.load() >= kWorkerSlots) return base::Fail(kCapacity);
  slots_.fetch_add(1);
  if (!source.empty()) {
    window.count++;
    starts_[source] = window;
    sources_[source]++;
  }
  modules_[key]++;
  classes_[cls]++;
  return AdmissionSlot(this, key, source, cls, true);
}

void EngineHost::RecordRejection(const base::Error& e) {
  if (!IsAdmissionBusy(e)) return;
  rejections_.fetch_add(1);
  lastRejection_.store(base::Now().Unix());
}

base::Result<AdmissionSlot> EngineHost::AcquireClass(const std::string& key, const std::string& source,
                                                     const std::string& cls, const engineipc::Limits& limits) {
  auto slot = TryAcquireClass(key, source, cls, limits);
  if (!slot) RecordRejection(slot.error());
  return slot;
}

base::Result<AdmissionSlot> EngineHost::AcquireQueued(std::stop_token stop, const std::string& key,
                                                      const std::string& source, const std::string& cls,
                                                      const engineipc::Limits& limits) {
  if (stop.stop_requested()) return base::Fail(kCanceled);
  auto slot = TryAcquireClass(key, source, cls, limits);
  if (slot || !IsAdmissionBusy(slot.error())) return slot;
  const std::string waiter = source.empty() ? "" : SourceIdentity(source);
  {
    std::lock_guard lock(mu_);
    int64_t total = 0;
    for (const auto& [_, n] : waiting_) total += n;
    if (total >= kWaiting || Count(waiting_, waiter) >= kWaitingPerSource) {
      RecordRejection(slot.error());
      return slot;
    }
    waiting_[waiter]++;
  }
  struct Leave {
    EngineHost* host;
    const std::string& waiter;
    ~Leave() {
      std::lock_guard lock(host->mu_);
      Decrement(host->waiting_, waiter);
    }
  } leave{this, waiter};
  const auto give_up = Clock::now() + kLongestWait;
  for (;;) {
    const auto left = give_up - Clock::now();
    if (left <= Clock::duration::zero()) {
      RecordRejection(slot.error());
      return slot;
    }
    base::SleepFor(stop, std::min<Clock::duration>(kRetry, left));
    if (stop_.stop_requested() || stop.stop_requested()) return base::Fail(kCanceled);
    if (Clock::now() >= give_up) continue;
    slot = TryAcquireClass(key, source, cls, limits);
    if (slot || !IsAdmissionBusy(slot.error())) return slot;
  }
}

base::Result<AdmissionSlot> EngineHost::ReserveSelectedModule(const std::string& id, const engineipc::Limits& limits) {
  std::lock_guard lock(mu_);
  if (closed_ || Count(modules_, id) >= limits.Effective().maxSessions) {
    return base::Fail("selected module session limit reached");
  }
  modules_[id]++;
  return AdmissionSlot(this, id, "", "", false);
}

std::string AdmissionClass(const Module& m, const std::string& transport) {
  return RemoteLogin(m) || transport == "ssh" ? kClassAuthentication : kClassGeneral;
}

}  // namespace core
