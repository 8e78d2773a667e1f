// The data connection of a decoy with passive data (the FTP decoy's passive mode): the engine asks
// the host to listen for, send over, receive from or close one extra TCP connection from the same
// client. A listener lives at most 10 s and serves one transfer of at most 16 KiB within 5 s; the
// received bytes are never kept, only their count and digest reach the engine. Used by one
// session's thread only. Package-private.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "base/file.h"
#include "core/enginehost/wait.h"
#include "sdk/abi.h"

namespace core {

class PassiveChannel {
 public:
  // `local` and `peer` are the client connection's addresses ("host:port"); listeners bind to
  // the local host, and only the peer's host may connect. Waits end when stop_fd turns readable.
  PassiveChannel(std::string local, std::string peer, std::stop_token session, int stop_fd)
      : local_(std::move(local)), peer_(std::move(peer)), session_(std::move(session)), stopFd_(stop_fd) {}

  // Failures reach the engine as the result's error: "Data connection unavailable" or
  // "Unsupported data action".
  sdk::PassiveResult Handle(const std::string& action, std::string_view data);
  void Close();

  // When the open listener is due to close (max without one), and closing it then.
  Clock::time_point Expiry() const { return listener_ ? expiry_ : Clock::time_point::max(); }
  void Expire(Clock::time_point now);

 private:
  sdk::PassiveResult Listen();
  // Accepts one data connection on the listener and runs the action on it.
  sdk::PassiveResult Transfer(const std::string& action, std::string_view data);
  // The first connection to the listener, which is closed afterwards: none when it comes from
  // another host than the peer's, after the listener's time, or after the session's end.
  base::Fd AcceptPeer(base::Fd listener) const;
  sdk::PassiveResult Send(int conn, std::string_view data, Clock::time_point deadline) const;
  sdk::PassiveResult Receive(int conn, Clock::time_point deadline) const;

  const std::string local_, peer_;
  const std::stop_token session_;
  const int stopFd_;
  base::Fd listener_;
  Clock::time_point expiry_;
};

}  // namespace core
