// What the decoy intake knows of one source identity (an IPv4 address, or an IPv6 /64 and the
// addresses of it that hold connections here) and the rules it decides by, so that a device
// refuses only itself at the accept and a device that rotates through its /64 costs about what
// one address does:
//   - it counts, by address and in all: the connections held silent (by accept time), held ready
//     for a session slot, and running their sessions;
//   - an address that holds kShare, here and running, is refused at the accept;
//   - an address of a prefix that runs and readies kAddressShare is refused at the accept, so
//     that the prefix's other addresses keep places in its share beside it; while it runs or
//     readies any, its silent ones accepted kFirstBytes ago at most count among them;
//   - while the source holds kHeld, an address that holds fewer held (silent and ready: its
//     sessions are the share's) than the address that holds the most takes the place of that
//     one's oldest silent connection; an equal one is refused;
//   - while the source runs and readies kShare (with those silent since their accept kFirstBytes
//     ago at most), an address that has connections among them is refused at the accept unless it
//     was seen before the flood, and any other is let in to be refused and recorded;
//   - what is let in to be recorded is let in once every kRecordEvery at most: an address seen
//     before the flood for itself, all the other addresses of the source together, as if they
//     were one. So is a place taken from an address that holds only one more, which would
//     otherwise let a device churn its own connections in the source's place, each recorded;
//   - a ready connection past the source's share, or past its address's kAddressShare of it in a
//     prefix, is refused and recorded, and counts as its address's record;
//   - an address was seen before the flood when a session of it ended while the source had not
//     been full for kCalm, at least kRecordEvery before the source became full; a prefix
//     remembers kFamiliar such addresses, those seen last, and forgets none for a newer one
//     within kCalm of its last session.
// Refusals at the accept are counted, not recorded; a connection let in is recorded, and so is its
// refusal when one follows.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/enginehost/enginehost.h"
#include "core/enginehost/session.h"

namespace core {

class SourceLedger {
 public:
  using Clock = std::chrono::steady_clock;
  // As many as the source's start limit serves within the longest wait.
  static constexpr int kShare = static_cast<int>(kSourceStartsPerSecond * kLongestWait.count());
  // One address's part of its prefix's share: as many as the source's start limit serves in a
  // second, so that a device that crowds the share from one address leaves the rest of it to the
  // prefix's other devices, which wait about a second behind it at most.
  static constexpr int kAddressShare = static_cast<int>(kSourceStartsPerSecond);
  // Half of the intake's 1,024, so that one source leaves room for the others.
  static constexpr int kHeld = 512;
  static constexpr auto kRecordEvery = std::chrono::seconds(1);
  // What a client that speaks at once takes to do so after its accept.
  static constexpr auto kFirstBytes = std::chrono::milliseconds(250);
  // Longer than a flood's last sessions take to end once it has stopped.
  static constexpr auto kCalm = std::chrono::seconds(10);
  // Some devices of a home, each with an address or two.
  static constexpr size_t kFamiliar = 16;

  enum class Accept {
    kAdmit,
    kRefuse,
    // Admitted in the place of a silent connection that its hold lets go (PlaceOf).
    kTakePlace,
  };

  // prefix: the source identity holds many addresses (an IPv6 /64), of which those seen before a
  // flood are remembered; an IPv4 address is a source of its own.
  explicit SourceLedger(bool prefix) : prefix_(prefix) {}

  // The decision for a connection of the address at its accept, which notes the record it lets in.
  Accept AtAccept(const std::string& address, Clock::time_point now);
  // While the source holds kHeld: the silent connection whose place a connection of the address
  // takes as it is held, if it may take one.
  std::optional<int> PlaceOf(const std::string& address) const;

  // The counts, as the intake's connections come and go.
  void HoldSilent(const std::string& address, int connection, Clock::time_point accepted);
  void LetGoSilent(const std::string& address, int connection, Clock::time_point accepted);
  // A connection that has spoken, or needs not, is held ready; false, with its refusal noted as
  // recorded, when the source runs and readies kShare already, or its address in a prefix
  // kAddressShare.
  bool Ready(const std::string& address, Clock::time_point now);
  void HoldReady(const std::string& address);
  void LetGoReady(const std::string& address);
  // A ready connection's session starts.
  void Start(const std::string& address);
  // A session has ended; Unrun for one that never ran.
  void Ended(const std::string& address, Clock::time_point now);
  void Unrun(const std::string& address);
  // Forgets every held connection; what runs stays.
  void ForgetHeld();

  int Running() const { return running_; }
  int Waiting() const { return ready_; }
  int Held() const { return static_cast<int>(unspoken_.size()) + ready_; }
  // Nothing held here or running.
  bool Idle() const { return addresses_.empty(); }
  // Whether it knows more than an empty ledger: a recent record, or addresses seen before.
  bool Remembers(Clock::time_point now) const { return othersRecordedUntil_ > now || !familiar_.empty(); }

 private:
  struct Address {
    std::set<std::pair<Clock::time_point, int>> silent;  // by accept time, with its connection
    int ready = 0;
    int running = 0;
    int Own() const { return static_cast<int>(silent.size()) + ready + running; }
    // What it holds of the source's held ones.
    int Holds() const { return static_cast<int>(silent.size()) + ready; }
    int RunsAndReadies() const { return running + ready; }
    // What it has among the source's running and ready, with its silent ones accepted since then.
    int InShare(Clock::time_point since) const;
  };
  struct Familiar {
    std::string address;
    Clock::time_point since;  // its first session's end in calm
    Clock::time_point seen;   // its last session's end
    Clock::time_point recordedUntil;
  };

  Address& At(const std::string& address) { return addresses_[address]; }
  // Erases the address once it holds and runs nothing.
  void Settle(std::map<std::string, Address>::iterator it);
  // The address that holds the most held and has a silent connection, the oldest such among
  // equals.
  const Address* Most() const;
  // Notes that the source was found full.
  void Full(Clock::time_point now);
  // The address's entry when it was seen before the flood.
  Familiar* SeenBefore(const std::string& address);
  // Until when no further refusal of the address is let in to be recorded.
  Clock::time_point& RecordedUntil(const std::string& address);

  const bool prefix_;
  std::map<std::string, Address> addresses_;
  std::multiset<Clock::time_point> unspoken_;  // the accept times of the silent connections
  int ready_ = 0;
  int running_ = 0;
  Clock::time_point fullAt_{}, floodSince_{};
  Clock::time_point othersRecordedUntil_{};
  std::vector<Familiar> familiar_;
};

}  // namespace core
