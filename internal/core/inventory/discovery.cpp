#include "core/inventory/discovery.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>

#include "base/file.h"
#include "base/ip.h"
#include "base/strings.h"
#include "base/sync.h"
#include "core/config/helpers.h"
#include "core/inventory/dns.h"
#include "core/inventory/inventory.h"
#include "core/network/network.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kInterval = 120s;
constexpr auto kListen = 2s;
constexpr int kReplies = 32;
constexpr size_t kDatagram = 4096;
constexpr size_t kNameBytes = 253;
constexpr char kSsdpSearch[] =
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ssdp:all\r\n\r\n";

// The neighbour pass: onboarded, allowed by the network guard, not bound to loopback.
bool NeighborGate(const Config& c) {
  const auto bind = base::IPAddr::Parse(c.bindAddress);
  if (!c.onboarded || (bind && bind->IsLoopback())) return false;
  return AssessNetwork(Networks(), c).allowed;
}

// SSDP and mDNS further need discovery on and an IPv4 bind address.
std::optional<base::IPAddr> MulticastSource(const Config& c) {
  const auto bind = base::IPAddr::Parse(c.bindAddress);
  if (!bind || !bind->Unmap().Is4() || !EffectiveDiscovery(c).enabled || !NeighborGate(c)) return std::nullopt;
  return bind->Unmap();
}

sockaddr_in V4Address(const base::IPAddr& a, uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  std::memcpy(&in.sin_addr, a.data(), 4);
  return in;
}

// A UDP socket on the bind address whose multicast leaves through the bind interface.
base::Fd MulticastSocket(const Config& c, const base::IPAddr& source) {
  base::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  const sockaddr_in local = V4Address(source, 0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return base::Fd();
  if (!DiscoveryMulticastInterface(fd.get(), c.bindInterface)) return base::Fd();
  return fd;
}

struct Datagram {
  std::string data;
  std::string sender;
};

// The next datagram before the deadline; nothing at the deadline or on an error.
std::optional<Datagram> Receive(int fd, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd p{fd, POLLIN, 0};
  if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
  Datagram d;
  d.data.resize(kDatagram);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(fd, d.data.data(), d.data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  d.data.resize(static_cast<size_t>(n));
  d.sender = base::IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&from.sin_addr), 4)->String();
  return d;
}

void SendTo(int fd, std::string_view payload, const char* group, uint16_t port) {
  const sockaddr_in to = V4Address(*base::IPAddr::Parse(group), port);
  (void)::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Sends one datagram to a multicast group from the bind address, then hands each reply of an
// allowed sender to `reply`, until the listening window closes or kReplies datagrams came. Does
// nothing when the configuration does not allow multicast discovery.
void AskGroup(const Config& cfg, std::string_view payload, const char* group, uint16_t port,
              const std::function<void(const Datagram&)>& reply) {
  const auto source = MulticastSource(cfg);
  if (!source) return;
  base::Fd fd = MulticastSocket(cfg, *source);
  if (!fd) return;
  const auto deadline = Clock::now() + kListen;
  SendTo(fd.get(), payload, group, port);
  for (int i = 0; i < kReplies; ++i) {
    const auto got = Receive(fd.get(), deadline);
    if (!got) return;
    if (Allowed(got->sender, cfg)) reply(*got);
  }
}

}  // namespace

bool ObservationTable::Fresh(const Entry& e, base::Time now) const { return now.Sub(e.at) <= kLifetime; }

ObservedIdentity ObservationTable::Identity(std::string_view ip, std::string_view network, base::Time now) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(std::string(ip));
  if (it == entries_.end() || !Fresh(it->second, now) || it->second.network != network) return {};
  ObservedIdentity id = it->second.identity;
  if (MacAssignment(id.mac) != "universal") id.vendor.clear();
  return id;
}

void ObservationTable::Expire(base::Time now) {
  std::unique_lock lock(mu_);
  std::erase_if(entries_, [&](const auto& e) { return !Fresh(e.second, now); });
}

std::optional<ObservedIdentity> ObservationTable::NoteNeighbor(const std::string& ip, const std::string& mac,
                                                               const std::string& vendor, std::string_view network,
                                                               base::Time now) {
  std::unique_lock lock(mu_);
  if (entries_.size() >= kCapacity) return std::nullopt;
  Entry& e = entries_[ip];
  if (e.identity.mac != mac || e.network != network) e = Entry{};
  e.network = std::string(network);
  e.identity.mac = mac;
  e.identity.vendor = vendor;
  e.at = now;
  return e.identity;
}

std::optional<ObservedIdentity> ObservationTable::NoteName(const std::string& ip, const std::string& name,
                                                           std::string_view network, base::Time now) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(ip);
  if (it == entries_.end()) {
    if (entries_.size() >= kCapacity) return std::nullopt;
    it = entries_.emplace(ip, Entry{}).first;
  }
  Entry& e = it->second;
  if (e.network != network || !Fresh(e, now)) e = Entry{};
  e.network = std::string(network);
  e.identity.name = name;
  e.at = now;
  return e.identity;
}

size_t ObservationTable::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

ObservationTable& Observations() {
  static ObservationTable table;
  return table;
}

std::optional<Neighbor> ParseNeighbor(std::string_view line, std::string_view interface) {
  if (interface.empty()) return std::nullopt;
  std::vector<std::string> fields;
  for (std::string& f : base::Split(line, ' ')) {
    for (std::string& g : base::Split(f, '\t')) {
      if (!g.empty()) fields.push_back(std::move(g));
    }
  }
  if (std::find(fields.begin(), fields.end(), interface) == fields.end()) return std::nullopt;
  Neighbor n;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (n.ip.empty()) {
      std::string_view f = fields[i];
      while (!f.empty() && (f.front() == '(' || f.front() == ')')) f.remove_prefix(1);
      while (!f.empty() && (f.back() == '(' || f.back() == ')')) f.remove_suffix(1);
      f = f.substr(0, f.find('%'));
      if (auto a = base::IPAddr::Parse(f)) n.ip = a->String();
    }
    if (fields[i] == "lladdr" && i + 1 < fields.size() && n.mac.empty()) n.mac = CanonicalMac(fields[i + 1]);
  }
  if (n.ip.empty() || n.mac.empty()) return std::nullopt;
  return n;
}

bool DiscoveryMulticastInterface(int socket, const std::string& interface) {
  const unsigned index = ::if_nametoindex(interface.c_str());
  if (index == 0) return false;
  ip_mreqn mreq{};
  mreq.imr_ifindex = static_cast<int>(index);
  const int ttl = 1;
  return ::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) == 0 &&
         ::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0;
}

ObservedIdentity PassiveDiscovery::Identity(std::string_view ip) {
  return table_.Identity(ip, InventoryNetwork(*config_()), Now());
}

void PassiveDiscovery::RefreshNeighbors() {
  if (!NeighborGate(*config_())) return;
  RefreshNeighborsFrom(NetworkCommand("ip", {"neigh", "show"}).value_or(""));
}

void PassiveDiscovery::RefreshNeighborsFrom(std::string_view listing) {
  const auto cfg = config_();
  table_.Expire(Now());
  const std::string network = InventoryNetwork(*cfg);
  for (const std::string& line : base::Split(listing, '\n')) {
    const auto n = ParseNeighbor(line, cfg->bindInterface);
    if (!n || !Allowed(n->ip, *cfg)) continue;
    const std::string vendor = LookupMacVendor(n->mac);
    const auto noted = table_.NoteNeighbor(n->ip, n->mac, vendor, network, Now());
    if (!noted) return;
    Remember(n->ip, n->mac, noted->name, vendor, "neighbor-cache", false);
  }
}

void PassiveDiscovery::SearchSsdp() {
  AskGroup(*config_(), kSsdpSearch, "239.255.255.250", 1900, [this](const Datagram& reply) {
    const ObservedIdentity id = Identity(reply.sender);
    Remember(reply.sender, id.mac, id.name, id.vendor, "ssdp", true);
  });
}

void PassiveDiscovery::QueryMdns() {
  const auto cfg = config_();
  const std::string network = InventoryNetwork(*cfg);
  AskGroup(*cfg, MdnsServiceQuery(), "224.0.0.251", 5353, [&](const Datagram& reply) {
    const auto records = MessageAddresses(reply.data);
    if (!records) return;
    const base::IPAddr sender = *base::IPAddr::Parse(reply.sender);
    for (const NamedAddress& r : *records) {
      const auto address = base::IPAddr::Parse(r.address);
      if (!address || address->Unmap() != sender.Unmap()) continue;
      std::string name = r.name;
      if (name.ends_with('.')) name.pop_back();
      if (name.size() > kNameBytes) continue;
      const auto noted = table_.NoteName(address->String(), name, network, Now());
      if (!noted) continue;
      Remember(address->String(), noted->mac, name, noted->vendor, "mdns", true);
    }
  });
}

void PassiveDiscovery::Run(std::stop_token stop) {
  RefreshNeighbors();
  while (base::SleepFor(stop, kInterval)) {
    RefreshNeighbors();
    SearchSsdp();
    QueryMdns();
  }
}

void PassiveDiscovery::Remember(const std::string& ip, const std::string& mac, const std::string& name,
                                const std::string& vendor, std::string_view source, bool reachable) {
  store_.ObserveDevice(ip, mac, name, vendor);
  const ScanHost host{.ip = ip, .mac = mac, .name = name, .vendor = vendor, .reachable = reachable};
  (void)ObserveInventory(store_, InventoryNetwork(*config_()), Now(), source, host);
}

}  // namespace core
