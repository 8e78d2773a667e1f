// A simulated home network for tests: a switch (a bridge in a namespace of its own), a gateway
// namespace with no uplink, and host namespaces with their own addresses and MACs running small
// servers (HTTP, greetings such as SSH or Telnet banners, TLS in front of either, silent ports),
// with closed ports and, through nftables, filtered ports and hosts that drop ICMP echo. Hosts may
// also answer SSDP searches and mDNS queries, and the gateway reverse DNS lookups.
//
// Build first moves the calling thread into a fresh network namespace of its own (loopback up,
// unprivileged ICMP echo allowed), so that the test itself is "this computer" on the LAN: call it
// from the test's main thread before other threads start. Threads and child processes started
// from that thread afterwards (scans, nmap) see only the simulated LAN; the machine's own
// interfaces are never touched. The namespaces end with the test process. For tests only.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace testlan {

struct Service {
  enum class Kind { kHttp, kGreeting, kSilent };
  int port = 0;
  Kind kind = Kind::kSilent;
  std::string greeting;                                     // kGreeting: sent as soon as a client connects
  std::vector<std::pair<std::string, std::string>> headers;  // kHttp: response headers after the status line
  std::string tlsSubject;  // not empty: TLS in front, a self-signed certificate with this subject ("/O=x/CN=y")
};

// A few common services.
Service Http(int port, std::string server = "lan-httpd/1.0");
Service SSHBanner(int port, std::string greeting = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3");
Service TelnetLogin(int port);
Service TLSHttp(int port, std::string subject);

struct Host {
  std::string name;
  std::string ip;
  std::string mac;  // empty: a locally administered MAC made from the address
  std::vector<Service> services;
  std::vector<int> filtered;  // TCP ports whose packets are dropped
  bool dropPing = false;      // ICMP echo requests are dropped
  bool ssdp = false;          // answers SSDP searches (239.255.255.250:1900) with a root device
  std::string mdnsName;       // not empty: answers mDNS queries (224.0.0.251:5353) with this name's A record
};

struct Options {
  std::string prefix = "192.168.77.0/24";
  std::string self = "192.168.77.10";  // this test's own address, on interface "lan0"
  std::string selfMac;
  Host gateway{.name = "gateway", .ip = "192.168.77.1"};
  std::vector<Host> hosts;
  // Reverse names (address, name) that the gateway's DNS server on UDP port 53 answers; empty: no
  // server.
  std::vector<std::pair<std::string, std::string>> reverseNames;
  // Hosts of a second network, on a switch of its own behind interface "lan1", where this test
  // has the address otherSelf; it has no gateway, and its hosts reach every address over their
  // link. Empty: no second network.
  std::vector<Host> otherHosts;
  std::string otherPrefix = "192.168.78.0/24";
  std::string otherSelf = "192.168.78.10";
};

class Lan {
 public:
  static base::Result<std::unique_ptr<Lan>> Build(Options options);
  ~Lan();
  Lan(const Lan&) = delete;
  Lan& operator=(const Lan&) = delete;

  const Options& Spec() const { return options_; }
  static constexpr const char* kInterface = "lan0";
  static constexpr const char* kOtherInterface = "lan1";
  // The MAC of a host of either network (or "self", or the gateway's name) as configured or derived.
  std::string Mac(const std::string& name) const;
  // Starts one more service on a host (the gateway's too).
  base::Status Open(const std::string& name, Service service);
  // Runs a command in a host's namespace (the gateway's too) to completion.
  base::Result<base::CommandOutput> RunIn(const std::string& name, std::vector<std::string> args) const;
  // The path of a host's network namespace (the gateway's too), for "nsenter --net=" in a child
  // that outlives no more than this Lan.
  base::Result<std::string> NamespacePath(const std::string& name) const;

 private:
  struct Impl;
  explicit Lan(Options options);
  const Host* Find(const std::string& name) const;
  // Puts this test on a network of its own switch: interface with address self, the hosts, and
  // the gateway (one of the hosts) as every host's default route; without one each host routes
  // everything over its link.
  base::Status Wire(const std::string& interface, const std::string& self, const std::string& prefix,
                    const std::vector<const Host*>& hosts, const Host* gateway);
  Options options_;
  std::unique_ptr<Impl> impl_;
};

// Moves the calling thread into a mount namespace of its own in which /etc/resolv.conf names only
// the name server given (the simulated gateway, for reverse lookups). Call it from the test's main
// thread before other threads start.
base::Status UseNameServer(const std::string& address);

// Moves the calling thread into a fresh network namespace with loopback up and unprivileged ICMP
// echo allowed for every group. Threads and children it starts later share it.
base::Status IsolateNetwork();

}  // namespace testlan
