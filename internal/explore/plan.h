// Scan requests and their plans. Every scan of the home network is a Request that must pass
// Prepare before any packet is sent: Prepare checks it against the ScanScope, expands the target
// into host addresses, resolves the port set and counts the probes. Plans stay on private
// addresses of the approved home network (or this computer's own loopback address), at most 1024
// addresses and 524,288 probes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/json.h"

namespace explore {

inline constexpr int kMaxHosts = 1024;
inline constexpr int64_t kMaxProbes = 524288;

// A scan request: the JSON body of a scan request and the `request` member of a stored job.
struct Request {
  std::string scope;  // the UI's label of how targets were chosen; never interpreted
  bool includeLocalDecoys = false;
  std::vector<std::string> targets;  // a refresh list of literal addresses; excludes `target`
  std::string target;                // an address or a CIDR range
  std::string mode;                  // "discovery" or "ports"
  std::string portSet;               // "common", "top250", "top1000", "all" or "custom"
  std::string ports;                 // the custom port list
  bool banners = false;
  int64_t timeoutMs = 0;  // 250 to 3000; 0 means 800

  template <class V>
  void Fields(V& v) {
    v("scope", scope, base::json::kOmitEmpty);
    v("includeLocalDecoys", includeLocalDecoys, base::json::kOmitEmpty);
    v("targets", targets, base::json::kOmitEmpty);
    v("target", target);
    v("mode", mode);
    v("portSet", portSet);
    v("ports", ports);
    v("banners", banners);
    v("timeoutMs", timeoutMs);
  }
};

// What bounds a scan: where the service listens and which networks the user approved.
struct ScanScope {
  std::string bindAddress;
  std::string homeCIDR;  // the prefix of the local network that owns the bind address
  std::vector<std::string> approvedRanges;
  std::vector<std::string> ownAddresses;  // the addresses of every local network of this computer
};

struct Plan {
  int workers = 0;  // 0 lets the worker pool use its maximum
  Request request;  // as normalised by Prepare
  std::vector<base::IPAddr> hosts;
  std::vector<int> ports;  // in the port set's order; empty in discovery mode
  std::string source;      // the bind address, or "127.0.0.1" / "::1" for a scan of this computer
  int64_t skippedHosts = 0;
  int64_t total = 0;  // probes: hosts, or hosts × ports
};

// One port-set choice of the Explore page.
struct PortPreset {
  std::string id;
  std::string label;
  int64_t count = 0;
  std::string description;

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("label", label);
    v("count", count);
    v("description", description);
  }
};

// The ports of a port set ("custom": of the custom text, ascending, without repeats), or the
// message for the user.
base::Result<std::vector<int>> ParsePorts(std::string_view portSet, std::string_view custom);

// Validates a request against the scope and plans it; the error is the message for the user.
base::Result<Plan> Prepare(Request request, const ScanScope& scope);

std::vector<PortPreset> PortPresets();

// The home and IoT set (75 ports, ascending).
std::span<const int> CommonPorts();
// The 1000 most frequently open TCP ports, most frequent first.
std::span<const int> TopPorts();

}  // namespace explore
