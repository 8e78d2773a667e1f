// The network side of a scan: host discovery (an ICMP echo, then TCP connections to three common
// ports), TCP connect probes with banners (the greeting a service sends by itself, a TLS handshake
// summary on TLS ports and the answer to an HTTP HEAD request on HTTP ports), a worker pool that
// runs a Plan through any Prober at a shared pace, and operating-system hints from banners.
//
// Every probe is an unprivileged operation of the local computer: a TCP connect from the plan's
// source address, an ICMP echo over a datagram ICMP socket, and TLS client handshakes that accept
// any certificate. No probe failure is an error: every outcome is a state in the Result.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "explore/plan.h"
#include "risk/records.h"

namespace explore {

// One probe outcome; embedded unchanged in scan hosts and inventory services.
struct Result {
  std::optional<risk::Assessment> risk;  // filled when read, never by the prober
  bool localDecoy = false;
  base::Time at;  // when the scan runner received it; always written
  std::string ip;
  int64_t port = 0;   // 0 for host discovery
  std::string state;  // "open", "closed", "no-response", "error", "excluded", "cancelled", "reachable"
  std::string method;
  std::string service;
  bool confirmed = false;  // the service's own answer proved the name
  std::string banner;      // at most 2048 bytes of valid UTF-8
  bool truncated = false;
  int64_t latencyMs = 0;
  std::string note;

  template <class V>
  void Fields(V& v) {
    v("risk", risk, base::json::kOmitEmpty);
    v("localDecoy", localDecoy, base::json::kOmitEmpty);
    v("at", at);
    v("ip", ip);
    v("port", port);
    v("state", state);
    v("method", method, base::json::kOmitEmpty);
    v("service", service, base::json::kOmitEmpty);
    v("confirmed", confirmed, base::json::kOmitEmpty);
    v("banner", banner, base::json::kOmitEmpty);
    v("truncated", truncated, base::json::kOmitEmpty);
    v("latencyMs", latencyMs, base::json::kOmitEmpty);
    v("note", note, base::json::kOmitEmpty);
  }
};

class Prober {
 public:
  virtual ~Prober() = default;
  // Port 0 runs host discovery, any other port a TCP probe. Called from many workers at once.
  virtual Result Probe(std::stop_token stop, const std::string& address, int port) = 0;
};

// A ticker shared by every worker of one scan: each probe waits for a tick of its own, so the
// rate holds for the scan, not per worker.
class Pace {
 public:
  explicit Pace(base::Duration period) : period_(period) {}
  // Waits for the next tick; false when the stop came first.
  bool Wait(std::stop_token stop);

 private:
  const base::Duration period_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point next_{};
};

// The prober of one scan; it keeps no state besides its settings.
class NetworkProber : public Prober {
 public:
  bool includeLocalDecoys = false;  // probe own decoy ports instead of reporting them excluded
  std::string source;               // local address for TCP and ICMP; empty lets the system choose
  base::Duration timeout = std::chrono::milliseconds(800);  // one connect, one ICMP exchange
  bool banners = false;
  std::function<bool(const std::string& ip, int port)> skip;     // a local decoy listens there
  std::function<std::string(std::string_view)> redact;          // masks credentials in banners
  std::shared_ptr<Pace> pace;

  Result Probe(std::stop_token stop, const std::string& address, int port) override;

 private:
  Result Discover(std::stop_token stop, const std::string& address);
  bool Wait(std::stop_token stop);
};

// Probes the whole plan with Plan::workers workers (1 to 32; any other count gives 32) and hands
// every result to onResult on the calling thread, one at a time, in arrival order. Returns when
// every probe has finished or, once the stop is requested, been abandoned.
void Run(std::stop_token stop, Prober& prober, const std::function<void(Result)>& onResult, const Plan& plan);

// The service name of a port ("Unknown" for ports in no table).
std::string ServiceName(int port);
bool TLSPort(int port);
bool HTTPPort(int port);

// One operating-system token seen in a banner.
struct OSHint {
  std::string family;
  std::string name;
  std::string source;  // "ssh-banner" or "http-server"
  std::string signal;
  int64_t port = 0;
  base::Time observedAt;

  template <class V>
  void Fields(V& v) {
    v("family", family);
    v("name", name);
    v("source", source);
    v("signal", signal);
    v("port", port);
    v("observedAt", observedAt);
  }
  bool operator==(const OSHint&) const = default;
};

// The summary of a device's hints.
struct OSFingerprint {
  std::string method = "service-observation";
  std::string family;
  std::string name;
  std::string confidence;  // "low" or "moderate"
  bool conflicting = false;
  base::Time observedAt;
  std::vector<OSHint> evidence;
  int64_t evidenceCount = 0;

  template <class V>
  void Fields(V& v) {
    v("method", method);
    v("family", family, base::json::kOmitEmpty);
    v("name", name);
    v("confidence", confidence);
    v("conflicting", conflicting, base::json::kOmitEmpty);
    v("observedAt", observedAt);
    v("evidence", evidence);
    v("evidenceCount", evidenceCount);
  }
};

std::vector<OSHint> BannerOSHints(base::Time observedAt, const Result& result);
// Absent for an empty list.
std::optional<OSFingerprint> SummarizeOSHints(std::vector<OSHint> hints);

}  // namespace explore
