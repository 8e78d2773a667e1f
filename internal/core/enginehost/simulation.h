// Per-attacker simulation state: what one client changed in a session of a decoy whose
// `simulationVersion` is 1 is handed back to its next session of the same decoy. The cache lives
// in memory only, holds at most 128 states of at most 16 KiB, forgets a state 10 minutes after
// its last use and lets one session at a time hold the state of one key; a session that finds it
// held still for the whole wait may read it instead (SimulationCache::AcquireOrRead).
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "core/enginehost/session.h"

namespace core {

inline constexpr size_t kSimulationEntries = 128;

class SimulationCache;

// A session's hold on one key's state; given back when closed or destroyed.
class SimulationLease {
 public:
  SimulationLease() = default;
  SimulationLease(SimulationLease&& o) noexcept;
  SimulationLease& operator=(SimulationLease&& o) noexcept;
  ~SimulationLease() { Close(); }

  // A copy of the stored state, empty when none.
  std::string Load() const;
  // Replaces the state: "invalid or oversized simulation state" unless it is empty or a JSON
  // object of at most 16,384 bytes; "simulation transaction is closed" after close. A lease that
  // only reads checks the state and keeps nothing.
  base::Status Store(std::string_view state);
  // A lease that only reads, given while another session held the state.
  bool ReadOnly() const { return readOnly_; }
  // Gives the lease back (idempotent).
  void Close();

 private:
  friend class SimulationCache;
  struct Entry;
  SimulationLease(SimulationCache* cache, std::shared_ptr<Entry> entry) : cache_(cache), entry_(std::move(entry)) {}
  SimulationCache* cache_ = nullptr;
  std::shared_ptr<Entry> entry_;
  bool closed_ = true;
  bool readOnly_ = false;
};

class SimulationCache {
 public:
  // The lease of a key, waiting up to 4 s while another session holds it: "simulation
  // transaction is busy" when it is still held then, "simulation capacity reached" when all 128
  // entries are leased, "context canceled" when `stop` is requested first.
  base::Result<SimulationLease> Acquire(std::stop_token stop, const std::string& key);
  // The same, but where Acquire is busy: a lease that only reads, which loads the state as it is
  // stored now and keeps none of the states it is given. A client's sessions of one decoy at once
  // (a scanner's scripts and probes) are each answered so, as one server answers them all, and
  // the state the holder leaves is the one kept.
  base::Result<SimulationLease> AcquireOrRead(std::stop_token stop, const std::string& key);
  // Drops every free entry last used 10 minutes or more before now.
  void Prune(base::Time now);
  // Drops every entry; leases still held keep theirs.
  void clear();
  size_t size() const;

 private:
  friend class SimulationLease;
  base::Result<SimulationLease> Take(std::stop_token stop, const std::string& key, bool read_when_busy);
  void PruneLocked(base::Time now);
  // Makes room for a new key by dropping the free entry used least recently; false when every
  // entry is leased.
  bool DropLeastRecentLocked();
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<SimulationLease::Entry>> entries_;
};

// The 32-byte key of one attacker (network, address, MAC) facing one decoy configuration (id,
// simulation version, configured persona, files with the HTTP rules, commands) with one engine
// build (the SHA-256 of its bytes).
std::string SimulationKey(const Session& s, const std::string& engine_digest);

}  // namespace core
