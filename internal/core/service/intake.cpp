#include "core/service/intake.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/net.h"
#include "base/sync.h"

namespace core {
namespace {

using Clock = std::chrono::steady_clock;

// What the intake holds, the sessions, their workers and the service's own files.
constexpr rlim_t kOpenFiles = 4096;

void RaiseOpenFileLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur >= kOpenFiles) return;
  l.rlim_cur = std::min<rlim_t>(kOpenFiles, l.rlim_max);
  (void)::setrlimit(RLIMIT_NOFILE, &l);
}

int Fd(const PendingSession& p) { return p.session->Conn.get(); }

template <class N>
N Count(const std::map<std::string, N>& counts, const std::string& source) {
  auto it = counts.find(source);
  return it == counts.end() ? 0 : it->second;
}

// Watches a ready connection for its client's leaving. Its FIN raises no hang-up, and the bytes
// it sent before keep the connection readable, so the watch is for the end of its input; once
// that has come after its request, only for a reset or an error (always reported).
bool WatchLeaving(int epoll, int fd, int op, bool half_closed) {
  epoll_event ev{};
  ev.events = half_closed ? 0u : static_cast<uint32_t>(EPOLLRDHUP);
  ev.data.fd = fd;
  return ::epoll_ctl(epoll, op, fd, &ev) == 0;
}

}  // namespace

PendingSession& PendingSession::operator=(PendingSession&& o) noexcept {
  if (this != &o) {
    LetGo();
    instance = std::move(o.instance);
    routes = std::move(o.routes);
    session = std::move(o.session);
    source = std::move(o.source);
    address = std::move(o.address);
    waitForBytes = o.waitForBytes;
    watched = o.watched;
    silentUntil = o.silentUntil;
  }
  return *this;
}

void PendingSession::LetGo() noexcept {
  if (session && instance) instance->Untrack(session->Conn.get());
  session.reset();
}

SessionIntake::SessionIntake(std::function<void(PendingSession)> run,
                             std::function<void(PendingSession&, bool source_full)> refuse,
                             std::function<void(std::string_view task, std::string_view what)> failed,
                             std::atomic<int64_t>& dropped)
    : run_(std::move(run)),
      refuse_(std::move(refuse)),
      failed_(std::move(failed)),
      dropped_(dropped),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  RaiseOpenFileLimit();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_.get();
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
  watcher_ = std::jthread([this](std::stop_token stop) { Watch(stop); });
}

SessionIntake::~SessionIntake() { Close(std::chrono::seconds(0)); }

void SessionIntake::Wake() {
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

bool SessionIntake::WaitForRoom(const Instance& instance) {
  std::unique_lock lock(mu_);
  while (!closing_ && heldTotal_ >= kHeld) {
    if (instance.Stopped()) return false;
    changed_.wait_for(lock, std::chrono::milliseconds(100));
  }
  return !closing_;
}

void SessionIntake::TakeSessionSlot(PendingSession p) {
  Leaving out;
  // The watcher learns of what it must now watch or time: a held connection, or one that waits
  // for a slot.
  bool watch = true;
  try {
    std::lock_guard lock(mu_);
    if (closing_ || Count(held_, p.source) >= kHeldPerSource) {
      if (!closing_) dropped_.fetch_add(1);
      out.release.push_back(std::move(p));
    } else {
      ++held_[p.source];
      ++heldAt_[p.address];
      ++heldTotal_;
      const int fd = Fd(p);
      // A client that spoke before it was accepted, as most do, needs no watching for its first
      // bytes: its session starts from here.
      char c;
      if (p.waitForBytes && ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0) p.waitForBytes = false;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = fd;
      if (p.waitForBytes && ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0) {
        Unspoken(p, true);
        silent_.emplace(fd, std::move(p));
      } else {
        AddReady(std::move(p), out);
        StartSessions(out);
        watch = !ready_.empty();
      }
    }
  } catch (...) {
    // The connection on its way in went with the exception; the caller reports it.
    std::lock_guard lock(mu_);
    Recount();
    throw;
  }
  if (watch) Wake();
  LetGo(out);
}

bool SessionIntake::SourceFull(const std::string& source, const std::string& address) const {
  std::lock_guard lock(mu_);
  const int own = Count(runningAt_, address) + Count(heldAt_, address);
  if (own >= kWaitingPerSource || Count(held_, source) >= kHeldPerSource) return true;
  // The share counts those that were just taken and have not spoken yet, as a client that speaks
  // at once has not in the moment after its accept: else every connection accepted in that
  // moment would find the share taken when it spoke.
  int fresh = 0;
  if (const auto times = unspoken_.find(source); times != unspoken_.end()) {
    fresh = static_cast<int>(std::distance(times->second.lower_bound(Clock::now() - kFirstBytes), times->second.end()));
  }
  if (Count(running_, source) + Count(waiting_, source) + fresh < kWaitingPerSource) return false;
  // While its source's share is taken, an address that has connections in it waits for them, and
  // one refused for it a moment ago has been recorded: their next would only be refused again,
  // and recorded, as soon as it spoke.
  const auto refused = refusedAt_.find(address);
  return own > 0 || (refused != refusedAt_.end() && refused->second > Clock::now());
}

void SessionIntake::Unspoken(const PendingSession& p, bool add) {
  if (add) {
    unspoken_[p.source].insert(p.session->Ready);
    return;
  }
  const auto times = unspoken_.find(p.source);
  if (times == unspoken_.end()) return;
  if (const auto it = times->second.find(p.session->Ready); it != times->second.end()) times->second.erase(it);
  if (times->second.empty()) unspoken_.erase(times);
}

void SessionIntake::NoteRefused(const std::string& address) {
  const auto now = Clock::now();
  while (!refusals_.empty() && refusals_.front().first <= now) {
    const auto it = refusedAt_.find(refusals_.front().second);
    if (it != refusedAt_.end() && it->second <= now) refusedAt_.erase(it);
    refusals_.pop_front();
  }
  refusedAt_[address] = now + kRefusedFor;
  refusals_.emplace_back(now + kRefusedFor, address);
}

void SessionIntake::Recount() {
  held_.clear();
  waiting_.clear();
  heldAt_.clear();
  unspoken_.clear();
  for (const auto& [fd, p] : silent_) {
    ++held_[p.source];
    ++heldAt_[p.address];
    Unspoken(p, true);
  }
  for (const PendingSession& p : ready_) {
    ++held_[p.source];
    ++heldAt_[p.address];
    ++waiting_[p.source];
  }
  heldTotal_ = silent_.size() + ready_.size();
  changed_.notify_all();
}

void SessionIntake::AddReady(PendingSession p, Leaving& out) {
  if (Count(running_, p.source) + Count(waiting_, p.source) >= kWaitingPerSource) {
    NoteRefused(p.address);
    Unhold(p, false);
    if (p.watched) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, Fd(p), nullptr);
    out.refused.emplace_back(std::move(p), true);
    return;
  }
  ++waiting_[p.source];
  ready_.push_back(std::move(p));
}

void SessionIntake::Unhold(const PendingSession& p, bool ready) {
  if (--held_[p.source] == 0) held_.erase(p.source);
  if (--heldAt_[p.address] == 0) heldAt_.erase(p.address);
  --heldTotal_;
  if (ready && --waiting_[p.source] == 0) waiting_.erase(p.source);
}

void SessionIntake::StartSessions(Leaving& out) {
  while (runningTotal_ < kSessionSlots && !ready_.empty()) {
    // The first connection of each source in line; the source that runs the fewest goes first.
    std::map<std::string, size_t> first;
    for (size_t i = 0; i < ready_.size(); ++i) first.try_emplace(ready_[i].source, i);
    size_t pick = ready_.size();
    int fewest = kSourceSlots;
    for (const auto& [source, index] : first) {
      const int n = Count(running_, source);
      if (n >= kSourceSlots) continue;
      if (pick == ready_.size() || n < fewest || (n == fewest && index < pick)) {
        fewest = n;
        pick = index;
      }
    }
    // The last slots are kept for a source that runs none, so that a source that has just come
    // is never held behind the slow sessions of sources that hold all the others.
    if (pick == ready_.size() || (fewest > 0 && runningTotal_ >= kSessionSlots - kNewSourceSlots)) break;
    PendingSession p = std::move(ready_[pick]);
    ready_.erase(ready_.begin() + static_cast<std::ptrdiff_t>(pick));
    if (p.watched) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, Fd(p), nullptr);
    Unhold(p, true);
    changed_.notify_all();
    if (p.instance->Stopped()) {
      out.release.push_back(std::move(p));
      continue;
    }
    const std::string source = p.source;
    const std::string address = p.address;
    ++running_[source];
    ++runningAt_[address];
    ++runningTotal_;
    try {
      base::TaskThreads::Shared().Run([this, source, address, p = std::move(p)]() mutable {
        // The slot is given back on every way out; the session contains its own failures.
        struct GiveBack {
          SessionIntake* intake;
          const std::string& source;
          const std::string& address;
          ~GiveBack() { intake->SessionEnded(source, address); }
        } give_back{this, source, address};
        run_(std::move(p));
      });
    } catch (...) {
      // No thread for it: the connection is let go like one that found the intake full.
      Unrun(source, address);
      dropped_.fetch_add(1);
    }
  }
  // The ones left waiting are let go as soon as their client has gone.
  for (PendingSession& p : ready_) {
    if (!p.watched) p.watched = WatchLeaving(epoll_.get(), Fd(p), EPOLL_CTL_ADD, false);
  }
}

void SessionIntake::Unrun(const std::string& source, const std::string& address) {
  if (--running_[source] == 0) running_.erase(source);
  if (--runningAt_[address] == 0) runningAt_.erase(address);
  --runningTotal_;
}

void SessionIntake::SessionEnded(const std::string& source, const std::string& address) {
  std::lock_guard lock(mu_);
  Unrun(source, address);
  changed_.notify_all();
  Wake();
}

void SessionIntake::Watch(std::stop_token stop) {
  int timeout = -1;
  while (!stop.stop_requested()) {
    // What a failed round was handing on is let go as this ends.
    Leaving out;
    try {
      if (!WatchOnce(timeout, out)) return;
      LetGo(out);
    } catch (...) {
      {
        std::lock_guard lock(mu_);
        Recount();
      }
      // What is still held is looked at again soon, whatever the failed round would have waited.
      timeout = 100;
      failed_("decoy intake", base::ExceptionText(std::current_exception()));
    }
  }
}

bool SessionIntake::WatchOnce(int& timeout, Leaving& out) {
  epoll_event events[64];
  const int n = ::epoll_wait(epoll_.get(), events, 64, timeout);
  std::lock_guard lock(mu_);
  if (closing_) return false;
  const auto now = Clock::now();
  for (int i = 0; i < n; ++i) {
    const int fd = events[i].data.fd;
    if (fd == wake_.get()) {
      uint64_t count;
      (void)!::read(wake_.get(), &count, sizeof count);
      continue;
    }
    auto it = silent_.find(fd);
    if (it == silent_.end()) {
      // A ready connection whose client may have left; the event may be of a connection that
      // had this number before.
      auto ready = std::ranges::find_if(ready_, [fd](const PendingSession& p) { return p.watched && Fd(p) == fd; });
      if (ready == ready_.end()) continue;
      if (!base::PeerGone(fd)) {
        // The end of its input after its request: it waits on, watched for a reset alone.
        if (events[i].events & EPOLLRDHUP) ready->watched = WatchLeaving(epoll_.get(), fd, EPOLL_CTL_MOD, true);
        continue;
      }
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
      Unhold(*ready, true);
      out.release.push_back(std::move(*ready));
      ready_.erase(ready);
      continue;
    }
    char c;
    const ssize_t peeked = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && (errno == EAGAIN || errno == EINTR) && !(events[i].events & (EPOLLERR | EPOLLHUP))) continue;
    PendingSession p = std::move(it->second);
    silent_.erase(it);
    Unspoken(p, false);
    if (peeked > 0) {
      // Watched from now on for its client's leaving alone.
      p.watched = WatchLeaving(epoll_.get(), fd, EPOLL_CTL_MOD, (events[i].events & EPOLLRDHUP) != 0);
      p.session->Ready = now;
      AddReady(std::move(p), out);
      continue;
    }
    // The client left without a word.
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    Unhold(p, false);
    out.release.push_back(std::move(p));
  }
  auto next = Clock::time_point::max();
  for (auto it = silent_.begin(); it != silent_.end();) {
    if (it->second.silentUntil > now) {
      next = std::min(next, it->second.silentUntil);
      ++it;
      continue;
    }
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->first, nullptr);
    Unhold(it->second, false);
    Unspoken(it->second, false);
    out.release.push_back(std::move(it->second));
    it = silent_.erase(it);
  }
  for (auto it = ready_.begin(); it != ready_.end();) {
    const auto until = it->session->Ready + kLongestWait;
    if (until > now && !it->instance->Stopped()) {
      next = std::min(next, until);
      ++it;
      continue;
    }
    if (it->watched) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, Fd(*it), nullptr);
    Unhold(*it, true);
    if (until <= now) {
      // Kept from a slot by its source's share of them, or by the others.
      const bool source_full = Count(running_, it->source) >= kSourceSlots;
      out.refused.emplace_back(std::move(*it), source_full);
    } else {
      out.release.push_back(std::move(*it));
    }
    it = ready_.erase(it);
  }
  StartSessions(out);
  changed_.notify_all();
  // Ready connections of stopped listeners are looked at again soon.
  if (!ready_.empty()) next = std::min(next, now + std::chrono::milliseconds(100));
  timeout = next == Clock::time_point::max()
                ? -1
                : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
  return true;
}

void SessionIntake::LetGo(Leaving& out) {
  for (auto& [p, source_full] : out.refused) {
    refuse_(p, source_full);
    out.release.push_back(std::move(p));
  }
  out.refused.clear();
  out.release.clear();
}

int SessionIntake::RunningSessions() const {
  std::lock_guard lock(mu_);
  return runningTotal_;
}

int64_t SessionIntake::WaitingForASlot(const std::string& source) const {
  std::lock_guard lock(mu_);
  return Count(waiting_, source);
}

void SessionIntake::Close(std::chrono::seconds limit) {
  Leaving out;
  {
    std::unique_lock lock(mu_);
    if (!closing_) {
      closing_ = true;
      for (auto& [fd, p] : silent_) out.release.push_back(std::move(p));
      silent_.clear();
      for (auto& p : ready_) out.release.push_back(std::move(p));
      ready_.clear();
      held_.clear();
      waiting_.clear();
      heldAt_.clear();
      refusedAt_.clear();
      refusals_.clear();
      unspoken_.clear();
      heldTotal_ = 0;
      changed_.notify_all();
    }
  }
  Wake();
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
  LetGo(out);
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, limit, [this] { return runningTotal_ == 0; });
}

}  // namespace core
