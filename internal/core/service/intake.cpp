#include "core/service/intake.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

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
    SourceLedger* ledger = closing_ ? nullptr : &Ledger(p.source, p.address);
    std::optional<int> place;
    if (ledger && ledger->Held() >= SourceLedger::kHeld) {
      place = ledger->PlaceOf(p.address);
      if (!place) ledger = nullptr;
    }
    if (!ledger) {
      if (!closing_) {
        dropped_.fetch_add(1);
        ForgetIdle(p.source);
      }
      out.release.push_back(std::move(p));
    } else {
      if (place) GiveUpPlace(*place, out);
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
        ledger->HoldSilent(p.address, fd, p.session->Ready);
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

bool SessionIntake::RefusedAtAccept(const std::string& source, const std::string& address) {
  std::lock_guard lock(mu_);
  const bool refused = Ledger(source, address).AtAccept(address, Clock::now()) == SourceLedger::Accept::kRefuse;
  if (refused) ForgetIdle(source);
  return refused;
}

SourceLedger& SessionIntake::Ledger(const std::string& source, const std::string& address) {
  const auto [it, made] = sources_.try_emplace(source, source != address);
  // Past the sources that remember something while they hold nothing, all those are forgotten.
  if (made && sources_.size() > kRemembered + heldTotal_ + static_cast<size_t>(runningTotal_)) {
    std::erase_if(sources_, [&](const auto& s) { return s.second.Idle() && s.first != source; });
  }
  return it->second;
}

void SessionIntake::ForgetIdle(const std::string& source) {
  const auto it = sources_.find(source);
  if (it != sources_.end() && it->second.Idle() && !it->second.Remembers(Clock::now())) sources_.erase(it);
}

void SessionIntake::LetGoReady(const PendingSession& p) {
  sources_.at(p.source).LetGoReady(p.address);
  --heldTotal_;
  ForgetIdle(p.source);
}

void SessionIntake::GiveUpPlace(int fd, Leaving& out) {
  const auto it = silent_.find(fd);
  if (it == silent_.end()) return;
  PendingSession& p = it->second;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  Ledger(p.source, p.address).LetGoSilent(p.address, fd, p.session->Ready);
  --heldTotal_;
  dropped_.fetch_add(1);
  out.release.push_back(std::move(p));
  silent_.erase(it);
}

void SessionIntake::Recount() {
  for (auto& [source, ledger] : sources_) ledger.ForgetHeld();
  heldTotal_ = silent_.size() + ready_.size();
  for (const auto& [fd, p] : silent_) Ledger(p.source, p.address).HoldSilent(p.address, fd, p.session->Ready);
  for (const PendingSession& p : ready_) Ledger(p.source, p.address).HoldReady(p.address);
  const auto now = Clock::now();
  std::erase_if(sources_, [&](const auto& s) { return s.second.Idle() && !s.second.Remembers(now); });
  changed_.notify_all();
}

void SessionIntake::AddReady(PendingSession p, Leaving& out) {
  if (!Ledger(p.source, p.address).Ready(p.address, Clock::now())) {
    --heldTotal_;
    ForgetIdle(p.source);
    if (p.watched) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, Fd(p), nullptr);
    out.refused.emplace_back(std::move(p), true);
    return;
  }
  ready_.push_back(std::move(p));
}

void SessionIntake::StartSessions(Leaving& out) {
  while (runningTotal_ < kSessionSlots && !ready_.empty()) {
    // The first connection of each source in line; the source that runs the fewest goes first.
    std::map<std::string, size_t> first;
    for (size_t i = 0; i < ready_.size(); ++i) first.try_emplace(ready_[i].source, i);
    size_t pick = ready_.size();
    int fewest = kSourceSlots;
    for (const auto& [source, index] : first) {
      const int n = sources_.at(source).Running();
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
    --heldTotal_;
    changed_.notify_all();
    SourceLedger& ledger = sources_.at(p.source);
    if (p.instance->Stopped()) {
      ledger.LetGoReady(p.address);
      ForgetIdle(p.source);
      out.release.push_back(std::move(p));
      continue;
    }
    const std::string source = p.source;
    const std::string address = p.address;
    ledger.Start(address);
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
      sources_.at(source).Unrun(address);
      --runningTotal_;
      ForgetIdle(source);
      dropped_.fetch_add(1);
    }
  }
  // The ones left waiting are let go as soon as their client has gone.
  for (PendingSession& p : ready_) {
    if (!p.watched) p.watched = WatchLeaving(epoll_.get(), Fd(p), EPOLL_CTL_ADD, false);
  }
}

void SessionIntake::SessionEnded(const std::string& source, const std::string& address) {
  std::lock_guard lock(mu_);
  if (const auto it = sources_.find(source); it != sources_.end()) it->second.Ended(address, Clock::now());
  --runningTotal_;
  ForgetIdle(source);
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
      LetGoReady(*ready);
      out.release.push_back(std::move(*ready));
      ready_.erase(ready);
      continue;
    }
    char c;
    const ssize_t peeked = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && (errno == EAGAIN || errno == EINTR) && !(events[i].events & (EPOLLERR | EPOLLHUP))) continue;
    PendingSession p = std::move(it->second);
    silent_.erase(it);
    sources_.at(p.source).LetGoSilent(p.address, fd, p.session->Ready);
    if (peeked > 0) {
      // Watched from now on for its client's leaving alone.
      p.watched = WatchLeaving(epoll_.get(), fd, EPOLL_CTL_MOD, (events[i].events & EPOLLRDHUP) != 0);
      p.session->Ready = now;
      AddReady(std::move(p), out);
      continue;
    }
    // The client left without a word.
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    --heldTotal_;
    ForgetIdle(p.source);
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
    const PendingSession& p = it->second;
    sources_.at(p.source).LetGoSilent(p.address, it->first, p.session->Ready);
    --heldTotal_;
    ForgetIdle(p.source);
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
    // Kept from a slot by its source's share of them, or by the others.
    const bool source_full = sources_.at(it->source).Running() >= kSourceSlots;
    LetGoReady(*it);
    if (until <= now) {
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
  // The host asks of every source it weighs, most often while none waits here.
  if (ready_.empty()) return 0;
  const auto it = sources_.find(source);
  return it == sources_.end() ? 0 : it->second.Waiting();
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
      // What runs is given back as it ends.
      for (auto& [source, ledger] : sources_) ledger.ForgetHeld();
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
