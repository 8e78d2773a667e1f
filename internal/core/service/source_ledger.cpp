#include "core/service/source_ledger.h"

#include <algorithm>
#include <climits>
#include <iterator>

namespace core {

SourceLedger::Accept SourceLedger::AtAccept(const std::string& address, Clock::time_point now) {
  const auto it = addresses_.find(address);
  const Address* a = it == addresses_.end() ? nullptr : &it->second;
  if (a && a->Own() >= kShare) return Accept::kRefuse;
  // The share counts those just taken that have not spoken yet, as a client that speaks at once
  // has not in the moment after its accept: else every connection accepted in that moment would
  // find the share taken when it spoke. So does an address's part of it, once its clients speak.
  const auto since = now - kFirstBytes;
  if (prefix_ && a && a->RunsAndReadies() > 0 && a->InShare(since) >= kAddressShare) return Accept::kRefuse;
  bool take = false;
  bool record = false;
  if (Held() >= kHeld) {
    Full(now);
    const Address* most = Most();
    const int holds = a ? a->Holds() : 0;
    if (!most || holds >= most->Holds()) return Accept::kRefuse;
    take = true;
    // That changes only which address holds the most: a device that churns its own connections
    // so would have each of them recorded.
    record = holds + 1 == most->Holds();
  }
  const auto fresh = std::distance(unspoken_.lower_bound(since), unspoken_.end());
  if (running_ + ready_ + fresh >= kShare) {
    Full(now);
    // Its connections in the share were recorded, or will be: its next would only be refused. One
    // seen before the flood is recorded once a second all the same, while those wait their turn.
    if (a && a->InShare(since) > 0 && !SeenBefore(address)) return Accept::kRefuse;
    record = true;
  }
  if (record) {
    Clock::time_point& until = RecordedUntil(address);
    if (until > now) return Accept::kRefuse;
    until = now + kRecordEvery;
  }
  return take ? Accept::kTakePlace : Accept::kAdmit;
}

std::optional<int> SourceLedger::PlaceOf(const std::string& address) const {
  const auto it = addresses_.find(address);
  const int holds = it == addresses_.end() ? 0 : it->second.Holds();
  const Address* most = Most();
  if (!most || holds >= most->Holds()) return std::nullopt;
  return most->silent.begin()->second;
}

int SourceLedger::Address::InShare(Clock::time_point since) const {
  return RunsAndReadies() + static_cast<int>(std::distance(silent.lower_bound({since, INT_MIN}), silent.end()));
}

const SourceLedger::Address* SourceLedger::Most() const {
  const Address* most = nullptr;
  for (const auto& [address, a] : addresses_) {
    if (a.silent.empty()) continue;
    if (!most || a.Holds() > most->Holds() ||
        (a.Holds() == most->Holds() && *a.silent.begin() < *most->silent.begin())) {
      most = &a;
    }
  }
  return most;
}

void SourceLedger::Full(Clock::time_point now) {
  if (now - fullAt_ >= kCalm) floodSince_ = now;
  fullAt_ = now;
}

SourceLedger::Familiar* SourceLedger::SeenBefore(const std::string& address) {
  const auto f = std::ranges::find(familiar_, address, &Familiar::address);
  return f != familiar_.end() && f->since + kRecordEvery <= floodSince_ ? &*f : nullptr;
}

SourceLedger::Clock::time_point& SourceLedger::RecordedUntil(const std::string& address) {
  Familiar* f = SeenBefore(address);
  return f ? f->recordedUntil : othersRecordedUntil_;
}

void SourceLedger::Settle(std::map<std::string, Address>::iterator it) {
  if (it->second.Own() == 0) addresses_.erase(it);
}

void SourceLedger::HoldSilent(const std::string& address, int connection, Clock::time_point accepted) {
  At(address).silent.emplace(accepted, connection);
  unspoken_.insert(accepted);
}

void SourceLedger::LetGoSilent(const std::string& address, int connection, Clock::time_point accepted) {
  const auto it = addresses_.find(address);
  if (it == addresses_.end() || it->second.silent.erase({accepted, connection}) == 0) return;
  unspoken_.erase(unspoken_.find(accepted));
  Settle(it);
}

bool SourceLedger::Ready(const std::string& address, Clock::time_point now) {
  const auto it = addresses_.find(address);
  if (running_ + ready_ >= kShare ||
      (prefix_ && it != addresses_.end() && it->second.RunsAndReadies() >= kAddressShare)) {
    Full(now);
    RecordedUntil(address) = now + kRecordEvery;
    return false;
  }
  HoldReady(address);
  return true;
}

void SourceLedger::HoldReady(const std::string& address) {
  ++At(address).ready;
  ++ready_;
}

void SourceLedger::LetGoReady(const std::string& address) {
  const auto it = addresses_.find(address);
  if (it == addresses_.end() || it->second.ready == 0) return;
  --it->second.ready;
  --ready_;
  Settle(it);
}

void SourceLedger::Start(const std::string& address) {
  Address& a = At(address);
  if (a.ready > 0) {
    --a.ready;
    --ready_;
  }
  ++a.running;
  ++running_;
}

void SourceLedger::Unrun(const std::string& address) {
  const auto it = addresses_.find(address);
  if (it == addresses_.end() || it->second.running == 0) return;
  --it->second.running;
  --running_;
  Settle(it);
}

void SourceLedger::Ended(const std::string& address, Clock::time_point now) {
  Unrun(address);
  if (!prefix_) return;
  const auto f = std::ranges::find(familiar_, address, &Familiar::address);
  if (f != familiar_.end()) {
    f->seen = now;
    return;
  }
  if (now - fullAt_ < kCalm) return;
  if (familiar_.size() >= kFamiliar) {
    // A burst of addresses, as a flood's first moments bring, pushes out none seen in the last
    // kCalm.
    const auto last = std::ranges::min_element(familiar_, {}, &Familiar::seen);
    if (now - last->seen < kCalm) return;
    familiar_.erase(last);
  }
  familiar_.push_back({address, now, now, {}});
}

void SourceLedger::ForgetHeld() {
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    it->second.silent.clear();
    it->second.ready = 0;
    it = it->second.running == 0 ? addresses_.erase(it) : std::next(it);
  }
  unspoken_.clear();
  ready_ = 0;
}

}  // namespace core
