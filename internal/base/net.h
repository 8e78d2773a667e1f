// Socket addresses in the text form the service uses for listeners and connections: "host:port",
// with the host of an IPv6 address in brackets ("[2001:db8::1]:80").
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace base {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int Family() const { return storage.ss_family; }
  // "192.0.2.1:80", "[2001:db8::1]:80"; empty for an address of another family.
  std::string String() const;

  // An IPv4 or IPv6 address with a port from 0 to 65535; an empty host is 0.0.0.0. Errors name
  // the address: "address X: missing port in address", "address X: invalid port", "address X:
  // not an IP address".
  static Result<SocketAddress> Parse(std::string_view host_port);
  // The local and the remote address of a socket; empty when the call fails.
  static SocketAddress Local(int fd);
  static SocketAddress Peer(int fd);
};

// The host part of "host:port" without its brackets; the whole text when it has no colon.
std::string HostOfAddress(std::string_view host_port);

// A listening TCP socket (SO_REUSEADDR) or a bound UDP socket on "host:port", close-on-exec.
// Errors name the step: "listen tcp 127.0.0.1:80: bind: address already in use", keeping errno.
Result<Fd> Listen(std::string_view address, bool udp = false);

}  // namespace base
