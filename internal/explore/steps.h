// The prober's internal steps: waits that end with a deadline or the scan's stop, the TCP dial,
// the ICMP echo exchange and the banner reader.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/ip.h"
#include "base/net.h"
#include "explore/prober.h"

namespace explore {

using Clock = std::chrono::steady_clock;

// Wakes every wait of one probe when the scan's stop is requested.
class StopSignal {
 public:
  explicit StopSignal(std::stop_token stop);
  enum class Wait { kReady, kTimeout, kStopped };
  // Waits for events on fd until the deadline.
  Wait For(int fd, short events, Clock::time_point deadline) const;
  bool Stopped() const { return stop_.stop_requested(); }

 private:
  std::stop_token stop_;
  base::Fd event_;
  std::stop_callback<std::function<void()>> callback_;
};

using base::JoinHostPort;

struct Dialed {
  base::Fd fd;       // connected on success
  int error = 0;     // errno of the failure
  bool timedOut = false;
  bool stopped = false;
};
// A TCP connection from source (any local port) when source is an address, with a deadline.
Dialed Dial(const StopSignal& signal, const std::string& address, int port, const std::string& source,
            Clock::time_point deadline);

struct Echo {
  bool replied = false;
  bool unavailable = false;  // the socket did not open or the request was not sent
};
// One ICMP echo exchange over an unprivileged datagram socket bound to source.
Echo Ping(const StopSignal& signal, const std::string& source, const base::IPAddr& address,
          Clock::time_point deadline);

// Reads the banner of an open connection into the result.
void ReadBanner(const StopSignal& signal, int fd, const std::string& address, int port,
                const std::function<std::string(std::string_view)>& redact, Result& result);

// The banner's last steps: cut, redact, control characters or a hex dump, valid UTF-8.
void FinishBanner(std::string banner, const std::function<std::string(std::string_view)>& redact, Result& result);

}  // namespace explore
