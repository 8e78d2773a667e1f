#include "base/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace base {

std::string SocketAddress::String() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (Family() == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (Family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return "";
}

Result<SocketAddress> SocketAddress::Parse(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Failf("address {}: missing port in address", address);
  std::string host(address.substr(0, colon));
  const std::string_view port_text = address.substr(colon + 1);
  int port = -1;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return Failf("address {}: invalid port", address);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  SocketAddress sa;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&sa.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa.storage);
  if (host.empty() || inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    sa.len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    sa.len = sizeof(sockaddr_in6);
  } else {
    return Failf("address {}: not an IP address", address);
  }
  return sa;
}

SocketAddress SocketAddress::Local(int fd) {
  SocketAddress sa;
  sa.len = sizeof sa.storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa.storage), &sa.len) != 0) return {};
  return sa;
}

SocketAddress SocketAddress::Peer(int fd) {
  SocketAddress sa;
  sa.len = sizeof sa.storage;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa.storage), &sa.len) != 0) return {};
  return sa;
}

std::string JoinHostPort(std::string_view host, int64_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string HostOfAddress(std::string_view host_port) {
  const size_t colon = host_port.rfind(':');
  std::string_view host = colon == std::string_view::npos ? host_port : host_port.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

Result<Fd> Listen(std::string_view address, bool udp) {
  const std::string net = udp ? "udp" : "tcp";
  auto hp = SocketAddress::Parse(address);
  if (!hp) return Fail(hp.error().Wrap("listen " + net));
  Fd fd(::socket(hp->Family(), (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Error::Sys(fmt::format("listen {} {}: socket", net, address), errno));
  if (!udp) {
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (::bind(fd.get(), hp->get(), hp->len) != 0) {
    return Fail(Error::Sys(fmt::format("listen {} {}: bind", net, address), errno));
  }
  if (!udp && ::listen(fd.get(), SOMAXCONN) != 0) {
    return Fail(Error::Sys(fmt::format("listen {} {}: listen", net, address), errno));
  }
  return fd;
}

Result<Fd> ListenGroup(std::string_view group, std::string_view on, int port) {
  const std::string address = JoinHostPort(group, port);
  const std::string interface(on);
  auto hp = SocketAddress::Parse(address);
  if (!hp) return Fail(hp.error().Wrap("listen udp"));
  const auto* bound = reinterpret_cast<const sockaddr_in*>(&hp->storage);
  if (hp->Family() != AF_INET || !IN_MULTICAST(ntohl(bound->sin_addr.s_addr))) {
    return Failf("listen udp {}: not an IPv4 multicast group", address);
  }
  ip_mreqn join{};
  join.imr_multiaddr = bound->sin_addr;
  if (::inet_pton(AF_INET, interface.c_str(), &join.imr_address) != 1) {
    return Failf("listen udp {}: join on {}: not an IPv4 address", address, interface);
  }
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Error::Sys(fmt::format("listen udp {}: socket", address), errno));
  const int one = 1, zero = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), hp->get(), hp->len) != 0) {
    return Fail(Error::Sys(fmt::format("listen udp {}: bind", address), errno));
  }
  // Without this the socket also gets the group's datagrams from every interface on which any
  // other socket of the computer joined the group.
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero) != 0 ||
      ::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
    return Fail(Error::Sys(fmt::format("listen udp {}: join on {}", address, interface), errno));
  }
  return fd;
}

Status ReceiveDestinations(int fd) {
  const int one = 1;
  const bool v6 = SocketAddress::Local(fd).Family() == AF_INET6;
  if (::setsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_RECVPKTINFO : IP_PKTINFO, &one, sizeof one) != 0) {
    return Fail(Error::Sys("receive destinations", errno));
  }
  return {};
}

Result<ReceivedDatagram> ReceiveDatagram(int fd, std::span<char> buffer, int flags) {
  ReceivedDatagram d;
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))];
  msghdr msg{};
  msg.msg_name = &d.from.storage;
  msg.msg_namelen = sizeof d.from.storage;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, flags | MSG_TRUNC);
  if (n < 0) return Fail(Error::Sys("read", errno));
  d.size = static_cast<size_t>(n);
  d.from.len = msg.msg_namelen;
  d.destination = SocketAddress::Local(fd);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && d.destination.Family() == AF_INET) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      reinterpret_cast<sockaddr_in*>(&d.destination.storage)->sin_addr = info.ipi_addr;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO && d.destination.Family() == AF_INET6) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      reinterpret_cast<sockaddr_in6*>(&d.destination.storage)->sin6_addr = info.ipi6_addr;
    }
  }
  return d;
}

Status SetNoDelay(int fd) {
  const int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return Fail(Error::Sys(errno));
  return {};
}

bool PeerGone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  if ((p.revents & POLLRDHUP) == 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

Result<ReceivedMessage> ReceiveMessage(int fd, size_t max_data, size_t max_control) {
  ReceivedMessage m;
  m.data.resize(max_data);
  // A buffer of cmsghdr for the alignment that ancillary data needs.
  std::vector<cmsghdr> control((max_control + sizeof(cmsghdr) - 1) / sizeof(cmsghdr));
  iovec iov{m.data.data(), m.data.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = max_control;
  ssize_t n;
  while ((n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n < 0) return Fail(Error::Sys("read", errno));
  m.data.resize(static_cast<size_t>(n));
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int passed;
      std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
      m.fds.emplace_back(passed);
    }
  }
  m.truncated = (msg.msg_flags & MSG_CTRUNC) != 0;
  return m;
}

Status SendMessage(int fd, std::string_view data, std::span<const int> fds) {
  iovec iov{const_cast<char*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<cmsghdr> control;
  if (!fds.empty()) {
    const size_t space = CMSG_SPACE(sizeof(int) * fds.size());
    control.resize((space + sizeof(cmsghdr) - 1) / sizeof(cmsghdr));
    msg.msg_control = control.data();
    msg.msg_controllen = space;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t n;
  while ((n = ::sendmsg(fd, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (n < 0) return Fail(Error::Sys("write", errno));
  return {};
}

}  // namespace base
