// Network identity and the network guard: the host's local networks with each interface's
// default gateway and the gateway's MAC address, the fingerprint that changes when any of them
// changes, and the rule that lets decoys and scheduled discovery run only on the approved home
// network. Also the canonical MAC form and the MAC vendor list.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/config/config.h"

namespace core {

// One address of a local interface.
struct Network {
  std::string name;         // interface name
  std::string address;      // "192.168.1.23"
  std::string cidr;         // "192.168.1.0/24"
  std::string fingerprint;  // "v2:" and 32 hexadecimal digits; empty when not verified
  std::string gateway;      // the interface's default gateway
  std::string gatewayMac;   // the gateway's MAC in canonical form
  bool verified = false;    // a loopback address, or the gateway's MAC is known

  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("address", address);
    v("cidr", cidr);
    v("fingerprint", fingerprint);
    v("gateway", gateway, base::json::kOmitEmpty);
    v("gatewayMac", gatewayMac, base::json::kOmitEmpty);
    v("verified", verified);
  }
  bool operator==(const Network&) const = default;
};

// The guard's decision.
struct NetworkGuard {
  std::string state;  // "paused", "local", "unprotected", "approved", "changed", "review", "unverified", "disconnected"
  std::string title;
  std::string detail;
  bool allowed = false;            // decoys and scheduled discovery may run
  std::optional<Network> current;  // the network of the approved address and interface

  template <class V>
  void Fields(V& v) {
    v("state", state);
    v("title", title);
    v("detail", detail);
    v("allowed", allowed);
    v("current", current, base::json::kOmitEmpty);
  }
  bool operator==(const NetworkGuard&) const = default;
};

// The default gateway of one interface.
struct GatewayIdentity {
  std::string address;
  std::string mac;  // canonical; empty when unknown
  bool operator==(const GatewayIdentity&) const = default;
};

// The host's networks, one per address of every interface that is up (link-local and
// unspecified addresses left out), in interface order and address order, from a NetworkList
// that is fresh for 2 s and usable for 30 s.
std::vector<Network> Networks();

// A list of networks that takes milliseconds to build (the gateways are listed by running `ip`),
// kept for the callers that need it on every connection. A list younger than `fresh` is given
// out as it is; an older one, while younger than `usable`, is given out too while one thread of
// its own builds the next, so that no caller waits for a rebuild then. Only the first list, and
// one older than `usable`, are waited for. Callers get their own copy.
class NetworkList {
 public:
  using Clock = std::chrono::steady_clock;
  // now: the clock, for tests.
  NetworkList(std::function<std::vector<Network>()> build, Clock::duration fresh, Clock::duration usable,
              std::function<Clock::time_point()> now = Clock::now);
  // Waits for a rebuild under way.
  ~NetworkList();
  NetworkList(const NetworkList&) = delete;
  NetworkList& operator=(const NetworkList&) = delete;

  std::vector<Network> Get();
  // Waits until no rebuild is under way.
  void Settle();
  // Waits for a rebuild under way and starts no more behind the callers: a stale list is then
  // given out as it is, and one too old to use is rebuilt on the caller's own thread. For the
  // exit of the program, after which a thread of the list's own would outlive what it uses.
  void Close();

 private:
  const std::function<std::vector<Network>()> build_;
  const Clock::duration fresh_, usable_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::condition_variable settled_;
  std::vector<Network> list_;
  std::optional<Clock::time_point> built_;
  bool rebuilding_ = false;
  bool closed_ = false;
};
// The same list built afresh, without the cache.
std::vector<Network> ListNetworks();

// "v2:" and the first 16 bytes of the SHA-256 of the five texts joined by "|", in hexadecimal.
std::string NetworkFingerprint(std::string_view name, std::string_view hardware, std::string_view subnet,
                               std::string_view gateway, std::string_view gatewayMac);

// Runs a program from the search path with a 1 s time-out and returns its standard output when
// it exits with status 0 and writes at most 128 KiB; nothing otherwise.
std::optional<std::string> NetworkCommand(const std::string& program, const std::vector<std::string>& args);

// The gateway of each interface from the `ip` command's default routes and neighbours: IPv4,
// with IPv6 taking the place of an interface without an IPv4 gateway MAC. A gateway missing from
// the neighbour table is sent a datagram, which makes the kernel ask for its MAC, and the table is
// read again while the kernel asks (up to 3 s); one that does not answer stays without a MAC.
std::map<std::string, GatewayIdentity> LocalGateways();

// Gateways by interface from one route listing and one neighbour listing (`ip -j` JSON): the
// route of the smallest metric wins per interface (the first listed among equals), and the MAC
// is that of the last neighbour entry for the gateway that is neither FAILED nor INCOMPLETE.
std::map<std::string, GatewayIdentity> ParseLinuxGateways(std::string_view routes, std::string_view neighbours);

// The guard outcome for a configuration over the given networks.
NetworkGuard AssessNetwork(const std::vector<Network>& networks, const Config& cfg);

// Checks a new approval (bindAddress, bindInterface, networkFingerprint) against the networks
// when it differs from the current one.
base::Status ValidateNetworkApproval(const std::vector<Network>& networks, const Config& next, const Config& current);

// Six lower-case two-digit groups joined by ":"; empty for anything that is not a 6-byte
// unicast, non-zero MAC. Accepts ":" or "-" separated pairs (one-digit groups padded when
// separated by ":") and "." separated quads.
std::string CanonicalMac(std::string_view text);
// "local" for a locally administered MAC, "universal" otherwise; empty when it is no MAC.
std::string MacAssignment(std::string_view mac);
// The organisation of a universal MAC from the vendor table; empty when unknown.
std::string LookupMacVendor(std::string_view mac);

// Reads IEEE assignment records (CSV: registry, assignment, organisation, address) into the
// process-wide vendor table until the end or the first malformed record. Called once at start,
// before any task runs.
void LoadVendors(std::string_view csv);
// The IEEE MA-L list carried inside the program.
std::string_view BuiltinVendorList();

}  // namespace core
