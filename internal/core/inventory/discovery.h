// Passive discovery: who shares the monitored network, learned without scanning it. One pass reads
// the kernel's neighbour table through the `ip` command; every two minutes one SSDP search and one
// mDNS service query on the monitored interface note who answers. What is learnt per address
// (MAC, host name, vendor) is held for five minutes in a process-wide observation table, which
// also answers identity questions of the event path and the scan runner, and every observation is
// recorded in the legacy device list and merged into the inventory.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/time.h"
#include "core/config/config.h"
#include "core/store/store.h"

namespace core {

// What passive discovery last saw at an address.
struct ObservedIdentity {
  std::string mac;
  std::string name;
  std::string vendor;  // only for a universal MAC
  bool operator==(const ObservedIdentity&) const = default;
};

// Passive observations by address text, at most 4096, each counting for 5 minutes on the network
// it was made on. Readers and writers may run at once.
class ObservationTable {
 public:
  static constexpr size_t kCapacity = 4096;
  static constexpr std::chrono::minutes kLifetime{5};

  // The fresh entry of the address on the network; empty texts otherwise.
  ObservedIdentity Identity(std::string_view ip, std::string_view network, base::Time now) const;
  // Drops every entry older than the lifetime.
  void Expire(base::Time now);
  // A neighbour-table sighting. A different MAC or network starts the entry afresh (a learnt name
  // goes); the same MAC keeps its name. Nothing when the table is full, also for a known address.
  std::optional<ObservedIdentity> NoteNeighbor(const std::string& ip, const std::string& mac,
                                               const std::string& vendor, std::string_view network, base::Time now);
  // A host name answered over mDNS; an old entry or one of another network starts afresh, MAC and
  // vendor stay. Nothing for a new address when the table is full.
  std::optional<ObservedIdentity> NoteName(const std::string& ip, const std::string& name, std::string_view network,
                                           base::Time now);
  size_t size() const;

 private:
  struct Entry {
    ObservedIdentity identity;
    std::string network;
    base::Time at;
  };
  bool Fresh(const Entry& e, base::Time now) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> entries_;
};

// The table of the process, empty at start and never stored.
ObservationTable& Observations();

// The address and MAC of one line of `ip neigh show` on the interface: the first field that is an
// address (brackets and a zone removed), the link-layer address after "lladdr" in canonical form;
// nothing for another interface, an entry without link-layer address or a multicast or zero MAC.
struct Neighbor {
  std::string ip;
  std::string mac;
};
std::optional<Neighbor> ParseNeighbor(std::string_view line, std::string_view interface);

// The service's passive discovery over its store and configuration.
class PassiveDiscovery {
 public:
  using ConfigSource = std::function<std::shared_ptr<const Config>()>;
  PassiveDiscovery(Store& store, ConfigSource config, ObservationTable& table = Observations())
      : store_(store), config_(std::move(config)), table_(table) {}

  // The identity of an address on the current network: MAC, name and the vendor of a universal MAC.
  ObservedIdentity Identity(std::string_view ip);
  // One pass over the neighbour table (`ip neigh show`).
  void RefreshNeighbors();
  // The same pass over a listing already read.
  void RefreshNeighborsFrom(std::string_view listing);
  // One SSDP search and one mDNS query, each listening for 2 s.
  void SearchSsdp();
  void QueryMdns();
  // The discovery task: the neighbour table at once, then every 120 s the neighbour table, SSDP
  // and mDNS, until the stop.
  void Run(std::stop_token stop);

 private:
  void Remember(const std::string& ip, const std::string& mac, const std::string& name, const std::string& vendor,
                std::string_view source, bool reachable);

  Store& store_;
  ConfigSource config_;
  ObservationTable& table_;
};

// Points a UDP socket's multicast at the named interface with a TTL of 1; false when the
// interface does not exist or an option could not be set.
bool DiscoveryMulticastInterface(int socket, const std::string& interface);

}  // namespace core
