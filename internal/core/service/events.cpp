// The event path: every report of a decoy becomes an event, queued without waiting and stored
// by one collector, which takes what the queue holds into one transaction; change topics go out
// to the open event streams.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <optional>

#include <fmt/core.h>

#include "core/config/helpers.h"
#include "core/network/network.h"
#include "core/service/service.h"
#include "core/store/alerting.h"
#include "core/store/sqlite.h"

namespace core {

void Service::Emit(Event event) {
  std::shared_lock emit_lock(emit_mu_);
  if (closing_) return;
  if (event.at.IsZero()) event.at = Now();
  const auto cfg = Config();
  static const Module kNone{};
  const Module* decoy = &kNone;
  for (const Module& m : cfg->modules) {
    if (m.id == event.moduleId) {
      decoy = &m;
      break;
    }
  }
  const bool retain = decoy->secretCapture == "redact" || decoy->secretCapture == "retain"
                          ? decoy->secretCapture == "retain"
                          : cfg->secretCapture == "retain";
  event = ClassifyEvent(std::move(event), *decoy);
  event = store_.PrepareSecrets(retain, std::move(event));
  {
    // Held from the moment the queue takes it, in the same step, so that the status reply counts
    // every event taken as stored, held or lost, also while it waits in the queue.
    std::lock_guard lock(storage_mu_);
    if (events_.TryPush(std::move(event))) {
      ++storage_.held;
      return;
    }
  }
  dropped_.fetch_add(1);
}

namespace {

// What may wait in memory while the database cannot be written: at most this many events, with
// at most this much text.
constexpr size_t kHeldEvents = 4096;
constexpr size_t kHeldBytes = 8 << 20;
// How often held events are tried again when no new event comes.
constexpr auto kStorageRetry = std::chrono::seconds(5);
// Held events go back at most this many, with at most this much text, a transaction, and the
// write-ahead log is cut back between the transactions: beyond the room the events themselves
// take in the database, the disk then needs only the log of one batch.
constexpr size_t kWriteBackEvents = 256;
constexpr size_t kWriteBackBytes = 1 << 20;
// While another program keeps the collector from writing as events come, a reader that holds
// the write-ahead log or a writer that holds the database's lock, what comes waits in memory and
// is written at most this often. With a reader no room of the log is reused, so each commit makes
// it longer by every page it changes: a few large commits take a small part of the room that one
// commit a round would. With a writer, the collector waits for its lock once a turn, not at every
// batch. What waits stays within three quarters of the room to hold events; beyond, it goes on.
constexpr auto kWaitedWrite = std::chrono::seconds(1);
// A reader that stays has the writes go further apart, a quarter of its stay, up to this: the
// indexes by random keys take a page of their own for most events of a commit until a commit
// holds as many events as they have pages.
constexpr auto kReaderWriteMost = std::chrono::seconds(8);
constexpr size_t kWaitingEvents = kHeldEvents / 4 * 3;
constexpr size_t kWaitingBytes = kHeldBytes / 4 * 3;
// How long a write waits for another program's lock once the lock has refused one; the round as
// the service stops waits the whole busy timeout, its last chance.
constexpr auto kLockProbe = std::chrono::milliseconds(200);
// How often, while events are stored, the collector looks whether a reader holds the log.
constexpr auto kReaderCheck = std::chrono::seconds(1);

size_t HeldSize(const Event& e) { return 512 + e.summary.size() + e.evidence.size() + e.Raw.size(); }

base::Error ReaderFault() { return base::Error("held by another program").Wrap("cut back the write-ahead log"); }
base::Error LockFault() { return base::Error("another program is writing to the database").Wrap("store events"); }

}  // namespace

void Service::Collect() {
  // What the queue holds is stored in one transaction, event by event in queue order, so that
  // the store keeps up with a burst.
  constexpr size_t kBatch = 1024;
  for (;;) {
    std::vector<Event> batch;
    // While events are held, or the log still holds what went back, the store is tried again now
    // and then, also without new events, so that they are written soon after space returns, and
    // what waits for another program when its turn comes.
    const bool waiting = !held_.empty() || log_owed_;
    std::chrono::nanoseconds retry = kStorageRetry;
    if (next_write_ && !held_.empty()) {
      retry = std::clamp<std::chrono::nanoseconds>(*next_write_ - std::chrono::steady_clock::now(),
                                                   std::chrono::nanoseconds::zero(), retry);
    }
    const bool open = waiting ? events_.PopAllFor(batch, kBatch, retry) : events_.PopAll(batch, kBatch);
    if (open || !held_.empty()) StoreEvents(std::move(batch), !open);
    if (!open) {
      // Shut-down: what the store still refuses is lost, and the terminal that stops the service
      // says so, since no page will, with what the whole run could not save.
      const int64_t lost = static_cast<int64_t>(held_.size());
      held_.clear();
      EventStorage after;
      {
        std::lock_guard lock(storage_mu_);
        storage_.held -= lost;
        storage_.lost += lost;
        after = storage_;
      }
      NoteUnheld();
      if (lost > 0) {
        log_.Record("store.held_lost", {.count = lost});
        fmt::print(stderr, "{} event{} held in memory could not be saved as the service stopped{}{}\n", lost,
                   lost == 1 ? "" : "s", after.error.empty() ? "" : ": ", after.error);
      }
      if (after.lost > 0) {
        fmt::print(stderr, "{} event{} could not be saved in all since the service started\n", after.lost,
                   after.lost == 1 ? "" : "s");
      }
      std::fflush(stderr);
      return;
    }
  }
}

void Service::StoreEvents(std::vector<Event> fresh, bool last) {
  const auto cfg = Config();
  // Held events are the older ones and go first.
  const bool returning = !held_.empty() || log_owed_;
  std::vector<Event> pending = std::move(held_);
  size_t pending_bytes = held_bytes_;
  held_.clear();
  held_bytes_ = 0;
  for (const Event& event : fresh) pending_bytes += HeldSize(event);
  pending.insert(pending.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
  if (pending.empty() && !returning) return;
  const auto now = std::chrono::steady_clock::now();
  StoreOutcome outcome;
  size_t next = 0;
  if (next_write_ && now < *next_write_ && !last && pending.size() <= kWaitingEvents &&
      pending_bytes <= kWaitingBytes) {
    // Another program keeps the collector from writing as events come: what comes waits for the
    // next write, and the fault stays as it was.
    outcome.locked = locked_;
    outcome.log_held = !locked_;
    outcome.fault = locked_ ? LockFault() : ReaderFault();
  } else {
    next = pending.size();
    if (returning) {
      next = WriteBack(pending, *cfg, outcome, last);
    } else {
      StoreBatch(pending, *cfg, outcome);
      // A reader that holds the log is found by the checkpoint it keeps from finishing, looked
      // at now and then while events are stored.
      if (!outcome.fault && now - log_checked_ >= kReaderCheck) {
        log_checked_ = now;
        if (auto whole = store_.CheckpointLog(); whole && !*whole) {
          log_owed_ = true;
          reader_since_ = now;
        }
      }
    }
    // A reader is named while it holds the log, also when nothing waits for it at the moment:
    // what comes next will.
    if (!outcome.fault && reader_since_) {
      outcome.log_held = true;
      outcome.fault = ReaderFault();
    }
    locked_ = outcome.locked;
    next_write_.reset();
    if (locked_) {
      next_write_ = now + kWaitedWrite;
    } else if (outcome.log_held && reader_since_) {
      next_write_ = now + std::clamp<std::chrono::steady_clock::duration>((now - *reader_since_) / 4, kWaitedWrite,
                                                                          kReaderWriteMost);
    }
  }
  // What the store has not taken yet is held, in order, while there is room.
  for (size_t i = next; i < pending.size(); ++i) outcome.refused.push_back(std::move(pending[i]));
  int64_t unheld = 0;
  for (Event& event : outcome.refused) {
    if (!Hold(std::move(event))) ++unheld;
  }
  unheld_ += unheld;
  const bool turned = NoteStorage(outcome, unheld);
  // One topic for the call, or for a fault that began or ended: the streams' readers reload what
  // changed, the status reply's storage state with it.
  if (outcome.stored || turned) Broadcast("event");
}

size_t Service::WriteBack(std::vector<Event>& pending, const core::Config& cfg, StoreOutcome& outcome, bool last) {
  size_t next = 0;
  bool reader = false;
  // While another program holds the database's write lock, the first batch tries the write
  // before the log is cut back, since the cut would wait for the lock the whole busy timeout, and
  // it waits for the lock only briefly, but as the service stops.
  bool probing = locked_;
  for (;;) {
    // Before each batch the log gives back the room that the previous one, or a transaction the
    // disk refused, made it take. A log that cannot be cut back for want of space keeps what is
    // not yet written held: the next batch would only make it longer. A reader that holds the log
    // keeps the cut from finishing: the cut waits out the busy timeout for it once, and is only
    // tried again, once a round, until the reader has gone; what waits goes on meanwhile.
    if (!reader && !probing) {
      const auto cut = store_.TruncateLog(!reader_since_);
      if (!cut && IsStorageFault(cut.error())) {
        outcome.fault = cut.error().Wrap("cut back the write-ahead log");
        return next;
      }
      reader = cut && !*cut;
      if (!reader) {
        log_owed_ = false;
        reader_since_.reset();
      } else if (!reader_since_) {
        reader_since_ = std::chrono::steady_clock::now();
      }
    }
    if (next == pending.size()) return next;
    size_t end = next;
    size_t bytes = 0;
    for (; end < pending.size() && end - next < kWriteBackEvents; ++end) {
      if (bytes + HeldSize(pending[end]) > kWriteBackBytes && end > next) break;
      bytes += HeldSize(pending[end]);
    }
    std::vector<Event> batch(std::make_move_iterator(pending.begin() + static_cast<ptrdiff_t>(next)),
                             std::make_move_iterator(pending.begin() + static_cast<ptrdiff_t>(end)));
    next = end;
    log_owed_ = true;
    StoreBatch(batch, cfg, outcome, probing && !last ? std::optional(kLockProbe) : std::nullopt);
    if (outcome.fault) return next;
    probing = false;
  }
}

void Service::StoreBatch(std::vector<Event>& batch, const core::Config& cfg, StoreOutcome& outcome,
                         std::optional<std::chrono::milliseconds> lock_wait) {
  const std::string current = InventoryNetwork(cfg);
  // Held events' sources are noted again: their device records went with the transaction that
  // failed.
  std::vector<SourceSeen> sources;
  for (Event& event : batch) {
    if (event.networkId.empty()) event.networkId = current;
    if (event.networkId == current) NoteSourceDevice(event, sources);
  }
  // The store changes the events it records; the copies are held when it cannot take them.
  std::vector<Event> copies = batch;
  // The sources' device records are written in the events' transaction: one commit a batch. The
  // events it stores, and those the store refused for another reason than storage, stop being
  // held with the commit, as one step for the status reply; those a storage fault refused stay
  // held.
  auto results = [&] {
    std::lock_guard view(storage_view_mu_);
    auto recorded = store_.RecordAll(
        std::move(batch), cfg.alertThreshold, [&](Transaction& tx) { return NoteSources(tx, sources); }, lock_wait);
    int64_t stored = 0;
    int64_t refused = 0;
    for (const auto& r : recorded) {
      if (r) {
        ++stored;
      } else if (!IsStorageFault(r.error())) {
        ++refused;
      }
    }
    std::lock_guard lock(storage_mu_);
    storage_.held -= stored + refused;
    storage_.lost += refused;
    return recorded;
  }();
  // Notifications read each incident as the batch left it, so one call an incident serves all of
  // its events in the batch.
  std::vector<const Incident*> notify;
  for (size_t i = 0; i < results.size(); ++i) {
    auto& recorded = results[i];
    if (recorded) {
      outcome.stored = true;
      const bool seen = std::ranges::any_of(notify, [&](const Incident* n) { return n->id == recorded->incident.id; });
      if (recorded->notify && !seen) notify.push_back(&recorded->incident);
    } else if (IsStorageFault(recorded.error())) {
      // Another program's lock is named as such: the store's words for it tell nobody what to do.
      if (!outcome.fault) {
        outcome.locked = IsDatabaseLocked(recorded.error());
        outcome.fault = outcome.locked ? LockFault() : recorded.error();
      }
      outcome.refused.push_back(std::move(copies[i]));
    }
  }
  for (const Incident* incident : notify) QueueNotifications(store_, cfg, *incident);
}

bool Service::Hold(Event event) {
  const size_t size = HeldSize(event);
  if (held_.size() >= kHeldEvents || held_bytes_ + size > kHeldBytes) return false;
  held_bytes_ += size;
  held_.push_back(std::move(event));
  return true;
}

bool Service::NoteStorage(const StoreOutcome& outcome, int64_t unheld) {
  const auto& fault = outcome.fault;
  bool began = false;
  bool ended = false;
  bool turned = false;
  {
    std::lock_guard lock(storage_mu_);
    const bool was = !storage_.error.empty();
    // A reader that holds the log refuses no write: a write fails where there was no fault, or
    // only the reader's.
    began = fault && !outcome.log_held && (!was || storage_.logHeld);
    ended = !fault && was;
    turned = was != fault.has_value() || storage_.logHeld != outcome.log_held || storage_.locked != outcome.locked;
    storage_.error = fault ? fault->Message() : "";
    storage_.logHeld = outcome.log_held;
    storage_.locked = outcome.locked;
    storage_.held -= unheld;
    storage_.lost += unheld;
  }
  if (began) log_.Record("store.write_failed", {.count = static_cast<int64_t>(held_.size())});
  if (ended) NoteUnheld();
  return turned;
}

void Service::NoteUnheld() {
  if (unheld_ == 0) return;
  log_.Record("store.events_lost", {.count = unheld_});
  unheld_ = 0;
}

EventStorage Service::EventStorageState() const {
  std::lock_guard lock(storage_mu_);
  return storage_;
}

void Service::ReadStorage(const std::function<void(const EventStorage&)>& read) const {
  std::lock_guard view(storage_view_mu_);
  read(EventStorageState());
}

void Service::Broadcast(const std::string& topic) {
  std::lock_guard lock(sub_mu_);
  for (const auto& ch : subscribers_) (void)ch->try_send(boost::system::error_code(), topic);
}

std::shared_ptr<TopicChannel> Service::Subscribe(boost::asio::any_io_executor ex) {
  auto ch = std::make_shared<TopicChannel>(ex, 8);
  std::lock_guard lock(sub_mu_);
  subscribers_.insert(ch);
  return ch;
}

void Service::Unsubscribe(const std::shared_ptr<TopicChannel>& ch) {
  std::lock_guard lock(sub_mu_);
  subscribers_.erase(ch);
}

void Service::TestIncident() {
  struct Sample {
    const char *kind, *summary, *evidence, *severity;
  } samples[] = {
      {"authentication", "Sample: an unknown device tried to sign in to the camera", "username=admin password=[redacted]",
       "medium"},
      {"command", "Sample: the device attempted a download in a simulated shell",
       "wget http://downloads.example.invalid/update.sh -O /tmp/update.sh - recorded only, never downloaded", "high"},
  };
  for (const Sample& s : samples) {
    Event e;
    e.kind = s.kind;
    e.summary = s.summary;
    e.evidence = s.evidence;
    e.severity = s.severity;
    e.sourceIp = "192.0.2.24";
    e.moduleId = "reolink";
    e.synthetic = true;
    e.sessionId = "sample";
    Emit(std::move(e));
  }
}

}  // namespace core
