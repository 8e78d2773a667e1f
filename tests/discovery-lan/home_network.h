// The simulated home network of the discovery tests: a NAS and a printer with vendor MACs (the
// printer answers SSDP and has a reverse name), a TV with a locally administered MAC that answers
// mDNS, and a way to put a host into the neighbour table.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

#include "base/file.h"
#include "testlan/testlan.h"

namespace homelan {

inline constexpr char kNasMac[] = "00:11:32:aa:bb:cc";
inline constexpr char kPrinterMac[] = "00:1b:a9:12:34:56";
inline constexpr char kSelf[] = "192.168.77.10";
inline constexpr char kGateway[] = "192.168.77.1";
inline constexpr char kPrefix[] = "192.168.77.0/28";

inline testlan::Options HomeNetwork() {
  testlan::Options o;
  o.prefix = kPrefix;
  o.hosts = {
      {.name = "nas", .ip = "192.168.77.2", .mac = kNasMac, .services = {testlan::SSHBanner(22), testlan::Http(5000)}},
      {.name = "tv", .ip = "192.168.77.4", .services = {testlan::Http(8008)}, .mdnsName = "living-room-tv.local"},
      {.name = "printer", .ip = "192.168.77.5", .mac = kPrinterMac, .services = {testlan::Http(631, "CUPS/2.4")},
       .ssdp = true},
  };
  o.reverseNames = {{"192.168.77.5", "printer.home"}};
  return o;
}

// Fills the neighbour table with a host's MAC, as any contact does, also a refused one.
inline void Touch(const std::string& ip, int port) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  const bool connected = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ASSERT_TRUE(connected || errno == ECONNREFUSED) << ip << ": " << base::SysText(errno);
}

// Builds the network (the home network unless told otherwise) with the gateway as name server and
// the gateway's MAC known, as on any home network in use, so that the network's identity stays.
inline void Join(std::unique_ptr<testlan::Lan>& lan, testlan::Options options = HomeNetwork()) {
  auto resolver = testlan::UseNameServer(kGateway);
  ASSERT_TRUE(resolver) << resolver.error().Message();
  auto built = testlan::Lan::Build(std::move(options));
  ASSERT_TRUE(built) << built.error().Message();
  lan = std::move(*built);
  Touch(kGateway, 80);
}

}  // namespace homelan
