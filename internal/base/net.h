// Socket addresses in the text form the service uses for listeners and connections: "host:port",
// with the host of an IPv6 address in brackets ("[2001:db8::1]:80"); and messages that carry
// descriptors over Unix sockets.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// "host:port", with the host in brackets when it holds a colon (an IPv6 address).
std::string JoinHostPort(std::string_view host, int64_t port);

// The host part of "host:port" without its brackets; the whole text when it has no colon.
std::string HostOfAddress(std::string_view host_port);

// A listening TCP socket (SO_REUSEADDR) or a bound UDP socket on "host:port", close-on-exec.
// Errors name the step: "listen tcp 127.0.0.1:80: bind: address already in use", keeping errno.
Result<Fd> Listen(std::string_view address, bool udp = false);

// A UDP socket that receives the datagrams sent to the IPv4 multicast group on the port, only
// those arriving on the interface that holds the IPv4 address `on`, close-on-exec. Other programs
// may listen for the group on the same port (SO_REUSEADDR). It cannot send: bound to the group,
// it has no source address. Errors name the step: "listen udp 239.255.255.250:1900: join on
// 192.168.1.20: no such device", keeping errno.
Result<Fd> ListenGroup(std::string_view group, std::string_view on, int port);

// One datagram read from a UDP socket.
struct ReceivedDatagram {
  size_t size = 0;  // its length as sent: more than the buffer held when it was cut short
  SocketAddress from;
  // Where it was sent, with the socket's port: the group's address for a datagram sent to a
  // multicast group. The socket's own address unless the socket asked with ReceiveDestinations.
  SocketAddress destination;
};

// Has the kernel tell ReceiveDatagram each datagram's destination address (IP_PKTINFO, or
// IPV6_RECVPKTINFO on an IPv6 socket).
Status ReceiveDestinations(int fd);

// Receives one datagram into buffer; flags as for recvmsg (MSG_DONTWAIT). The error carries errno.
Result<ReceivedDatagram> ReceiveDatagram(int fd, std::span<char> buffer, int flags = 0);

// Sends each small write of a TCP connection at once, where Nagle's algorithm would hold it back
// until the peer acknowledges the one before (which a peer that delays its acknowledgements
// answers only after 40 ms): interactive servers write their answers so.
Status SetNoDelay(int fd);

// Whether the peer of a connected socket has gone: the connection was reset or failed, or the
// peer closed it or shut down its sending side (a TCP client that closes sends a FIN, which
// raises no hang-up of its own) with nothing it sent waiting unread. A peer that sent bytes
// before its FIN, as a client does that shuts down its sending side after its request, is still
// there: what it sent can be read and answered. Reads nothing and does not wait.
bool PeerGone(int fd);

// One message received on a Unix socket: its bytes and the descriptors passed with it
// (SCM_RIGHTS), each close-on-exec and owned here.
struct ReceivedMessage {
  std::string data;  // empty at the end of the connection
  std::vector<Fd> fds;
  bool truncated = false;  // the ancillary data did not fit: descriptors were lost
};

// Receives one message of at most max_data bytes with room for max_control bytes of ancillary
// data; the error carries errno (EAGAIN for a socket time-out).
Result<ReceivedMessage> ReceiveMessage(int fd, size_t max_data, size_t max_control);

// Sends data in one message with fds passed as SCM_RIGHTS ancillary data; a closed peer is an
// error (EPIPE), never a signal.
Status SendMessage(int fd, std::string_view data, std::span<const int> fds = {});

}  // namespace base
