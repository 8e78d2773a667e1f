#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/net.h"
#include "base/random.h"
#include "explore/steps.h"

namespace explore {
namespace {

constexpr uint16_t kIdentifier = 19521;
constexpr uint16_t kSequence = 1;
constexpr size_t kPayload = 16;
constexpr int kReads = 8;

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2 == 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

Echo Ping(const StopSignal& signal, const std::string& source, const base::IPAddr& address,
          Clock::time_point deadline) {
  Echo out;
  const bool v4 = address.Is4();
  base::Fd fd(::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                       v4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6}));
  if (!fd) {
    out.unavailable = true;
    return out;
  }
  if (!source.empty()) {
    auto local = base::SocketAddress::Parse(JoinHostPort(source, 0));
    if (!local || ::bind(fd.get(), local->get(), local->len) != 0) {
      out.unavailable = true;
      return out;
    }
  }
  std::array<uint8_t, 8 + kPayload> request{};
  request[0] = v4 ? 8 : 128;
  request[4] = kIdentifier >> 8;
  request[5] = kIdentifier & 0xff;
  request[6] = kSequence >> 8;
  request[7] = kSequence & 0xff;
  base::RandomFill(request.data() + 8, kPayload);
  if (v4) {
    const uint16_t sum = Checksum(request.data(), request.size());
    request[2] = sum >> 8;
    request[3] = sum & 0xff;
  }
  auto remote = base::SocketAddress::Parse(JoinHostPort(address.String(), 0));
  if (!remote || ::sendto(fd.get(), request.data(), request.size(), MSG_NOSIGNAL, remote->get(), remote->len) < 0) {
    out.unavailable = true;
    return out;
  }
  const uint8_t reply = v4 ? 0 : 129;
  std::array<uint8_t, 1500> buf{};
  for (int i = 0; i < kReads;) {
    if (signal.For(fd.get(), POLLIN, deadline) != StopSignal::Wait::kReady) return out;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(fd.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return out;
    }
    ++i;
    base::SocketAddress sender;
    std::memcpy(&sender.storage, &from, fromLen);
    sender.len = fromLen;
    auto ip = base::IPAddr::Parse(base::HostOfAddress(sender.String()));
    if (!ip || ip->Unmap() != address.Unmap()) continue;
    if (n != static_cast<ssize_t>(request.size()) || buf[0] != reply) continue;
    if ((buf[6] << 8 | buf[7]) != kSequence) continue;
    if (std::memcmp(buf.data() + 8, request.data() + 8, kPayload) != 0) continue;
    out.replied = true;
    return out;
  }
  return out;
}

}  // namespace explore
