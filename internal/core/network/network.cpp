#include "core/network/network.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/ip.h"
#include "base/net.h"
#include "base/process.h"
#include "base/strings.h"

namespace core {
namespace {

constexpr size_t kCommandOutputLimit = 131072;
constexpr auto kCommandTimeout = std::chrono::seconds(1);
constexpr auto kCacheLifetime = std::chrono::seconds(2);
constexpr auto kUsableLifetime = std::chrono::seconds(30);
// How long the table is read again while the kernel asks for a gateway's MAC: its whole attempt
// by default (three requests a second apart), since a first request is lost now and then. The
// pauses between the readings start short, for a gateway that answers at once.
constexpr auto kResolveTime = std::chrono::seconds(3);
constexpr auto kFirstLook = std::chrono::milliseconds(5);
constexpr auto kLongestLook = std::chrono::milliseconds(250);
constexpr int kDiscardPort = 9;

struct Route {
  std::string gateway;
  std::string dev;
  int64_t metric = 0;
  template <class V>
  void Fields(V& v) {
    v("gateway", gateway);
    v("dev", dev);
    v("metric", metric);
  }
};

struct Neighbour {
  std::string dst;
  std::string dev;
  std::string lladdr;
  std::vector<std::string> state;
  template <class V>
  void Fields(V& v) {
    v("dst", dst);
    v("dev", dev);
    v("lladdr", lladdr);
    v("state", state);
  }
};

bool HasState(const Neighbour& n, std::string_view state) {
  return std::find(n.state.begin(), n.state.end(), state) != n.state.end();
}

// A JSON list of records; nothing when the text does not decode (also when it is empty).
template <class T>
std::optional<std::vector<T>> Decoded(std::string_view text) {
  std::vector<T> out;
  if (!base::json::Decode(text, out, /*strict=*/false)) return std::nullopt;
  return out;
}

// The gateways of one address family, as ParseLinuxGateways tells them.
std::map<std::string, GatewayIdentity> GatewaysOf(std::vector<Route> routes, const std::vector<Neighbour>& neighbours) {
  std::stable_sort(routes.begin(), routes.end(), [](const Route& a, const Route& b) { return a.metric < b.metric; });
  std::map<std::string, GatewayIdentity> out;
  for (const auto& r : routes) {
    if (r.dev.empty() || !base::IPAddr::Parse(r.gateway) || out.contains(r.dev)) continue;
    std::string mac;
    for (const auto& n : neighbours) {
      if (n.dev != r.dev || n.dst != r.gateway) continue;
      if (!HasState(n, "FAILED") && !HasState(n, "INCOMPLETE")) mac = CanonicalMac(n.lladdr);
    }
    out[r.dev] = {r.gateway, mac};
  }
  return out;
}

// One address family's listings as `ip` gives them, and its gateways.
struct FamilyListing {
  std::vector<std::string> neighbourArgs;
  std::optional<std::vector<Route>> routes;
  std::optional<std::vector<Neighbour>> neighbours;
  std::map<std::string, GatewayIdentity> gateways;

  FamilyListing(const std::vector<std::string>& routeArgs, std::vector<std::string> neighbourArgs)
      : neighbourArgs(std::move(neighbourArgs)) {
    routes = Decoded<Route>(NetworkCommand("ip", routeArgs).value_or(""));
    ReadNeighbours();
  }
  void ReadNeighbours() {
    neighbours = Decoded<Neighbour>(NetworkCommand("ip", neighbourArgs).value_or(""));
    gateways = routes && neighbours ? GatewaysOf(*routes, *neighbours) : std::map<std::string, GatewayIdentity>{};
  }
  // The gateway of the interface is still being resolved: the table has no MAC for it and an
  // entry the kernel is asking for.
  bool Resolving(const std::string& dev) const {
    const auto gw = gateways.find(dev);
    if (gw == gateways.end() || !gw->second.mac.empty() || !neighbours) return false;
    return std::any_of(neighbours->begin(), neighbours->end(), [&](const Neighbour& n) {
      return n.dev == dev && n.dst == gw->second.address && HasState(n, "INCOMPLETE");
    });
  }
};

// Sends an empty datagram from the interface to the gateway's discard port, so that the kernel
// resolves the gateway's MAC: the kernel learns it for any traffic, and a datagram needs no
// privilege, unlike ARP or ICMP echo. Whether the datagram arrives does not matter.
void Solicit(const std::string& dev, const std::string& gateway) {
  auto to = base::SocketAddress::Parse(base::JoinHostPort(gateway, kDiscardPort));
  if (!to) return;
  const unsigned index = if_nametoindex(dev.c_str());
  if (to->Family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&to->storage)->sin6_scope_id = index;
  base::Fd fd(::socket(to->Family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return;
  // Without the binding (older kernels refuse it to unprivileged callers) the route to the gateway
  // picks the interface, which is the same one unless two interfaces share the subnet.
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, dev.c_str(), static_cast<socklen_t>(dev.size()));
  (void)::sendto(fd.get(), "", 0, 0, to->get(), to->len);
}

// The hardware address as lower-case pairs joined by ":"; empty for none, an all-zero address
// (loopback) or the IP address a tunnel reports in its place.
std::string HardwareText(const sockaddr_ll* ll) {
  const size_t n = ll->sll_halen;
  if (n == 0 || n == 4 || n == 16 || n > sizeof ll->sll_addr) return "";
  if (std::all_of(ll->sll_addr, ll->sll_addr + n, [](unsigned char b) { return b == 0; })) return "";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ':';
    out += fmt::format("{:02x}", ll->sll_addr[i]);
  }
  return out;
}

std::optional<base::IPAddr> SockAddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return base::IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return base::IPAddr::FromBytes(in6->sin6_addr.s6_addr, 16);
  }
  return std::nullopt;
}

int MaskBits(const base::IPAddr& mask) {
  int bits = 0;
  for (size_t i = 0; i < mask.size(); ++i) bits += __builtin_popcount(mask.data()[i]);
  return bits;
}

struct Interface {
  unsigned index = 0;
  std::string name;
  std::string hardware;
  std::vector<base::IPPrefix> prefixes;
};

// The interfaces that are up, by index, with their addresses in the order the system lists them.
std::vector<Interface> UpInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::map<unsigned, Interface> byIndex;
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name || !(ifa->ifa_flags & IFF_UP) || !ifa->ifa_addr) continue;
    if (ifa->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
      Interface& i = byIndex[static_cast<unsigned>(ll->sll_ifindex)];
      i.index = static_cast<unsigned>(ll->sll_ifindex);
      i.name = ifa->ifa_name;
      i.hardware = HardwareText(ll);
      continue;
    }
    const auto addr = SockAddr(ifa->ifa_addr);
    const auto mask = SockAddr(ifa->ifa_netmask);
    // IPv4 alias labels ("eth0:1") name the device they belong to.
    const unsigned index = if_nametoindex(ifa->ifa_name);
    char name[IF_NAMESIZE];
    if (!addr || !mask || index == 0 || !if_indextoname(index, name)) continue;
    Interface& i = byIndex[index];
    i.index = index;
    i.name = name;
    i.prefixes.emplace_back(*addr, MaskBits(*mask));
  }
  freeifaddrs(list);
  std::vector<Interface> out;
  for (auto& [index, i] : byIndex) out.push_back(std::move(i));
  return out;
}

}  // namespace

std::string NetworkFingerprint(std::string_view name, std::string_view hardware, std::string_view subnet,
                               std::string_view gateway, std::string_view gatewayMac) {
  const std::string joined = fmt::format("{}|{}|{}|{}|{}", name, hardware, subnet, gateway, gatewayMac);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return "v2:" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 16));
}

std::optional<std::string> NetworkCommand(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = base::RunCommand(argv, kCommandTimeout, kCommandOutputLimit);
  if (!out || !out->status.Success()) return std::nullopt;
  return std::move(out->out);
}

std::map<std::string, GatewayIdentity> ParseLinuxGateways(std::string_view routesText, std::string_view neighboursText) {
  const auto routes = Decoded<Route>(routesText);
  const auto neighbours = Decoded<Neighbour>(neighboursText);
  if (!routes || !neighbours) return {};
  return GatewaysOf(*routes, *neighbours);
}

std::map<std::string, GatewayIdentity> LocalGateways() {
  FamilyListing v4({"-j", "route", "show", "default"}, {"-j", "neigh", "show"});
  FamilyListing v6({"-j", "-6", "route", "show", "default"}, {"-j", "-6", "neigh", "show"});
  // A gateway without a MAC in the table is most often one whose entry expired or was pushed out
  // while nothing talked to it: the kernel is made to learn it again, and the table is read again
  // while the kernel asks. A gateway that does not answer stays without a MAC.
  const auto needs = [&](const std::string& dev) {
    const auto gw = v4.gateways.find(dev);
    return gw == v4.gateways.end() || gw->second.mac.empty();
  };
  std::vector<std::pair<FamilyListing*, std::string>> asked;
  for (FamilyListing* family : {&v4, &v6}) {
    for (const auto& [dev, gw] : family->gateways) {
      if (!gw.mac.empty() || !needs(dev)) continue;
      Solicit(dev, gw.address);
      asked.emplace_back(family, dev);
    }
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + kResolveTime;
  for (Clock::duration pause = kFirstLook; !asked.empty();) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min(pause, deadline - now));
    pause = std::min<Clock::duration>(pause * 2, kLongestLook);
    for (FamilyListing* family : {&v4, &v6}) {
      if (std::any_of(asked.begin(), asked.end(), [&](const auto& a) { return a.first == family; })) family->ReadNeighbours();
    }
    std::erase_if(asked, [&](const auto& a) { return !a.first->Resolving(a.second) || (a.first == &v6 && !needs(a.second)); });
  }
  for (const auto& [dev, gw] : v6.gateways) {
    if (needs(dev)) v4.gateways[dev] = gw;
  }
  return v4.gateways;
}

std::vector<Network> ListNetworks() {
  const auto gateways = LocalGateways();
  std::vector<Network> out;
  for (const auto& iface : UpInterfaces()) {
    for (const auto& prefix : iface.prefixes) {
      const base::IPAddr& addr = prefix.Addr();
      if (addr.IsLinkLocalUnicast() || addr.IsUnspecified()) continue;
      Network n{.name = iface.name, .address = addr.String(), .cidr = prefix.Masked().String()};
      if (const auto gw = gateways.find(iface.name); gw != gateways.end()) {
        n.gateway = gw->second.address;
        n.gatewayMac = gw->second.mac;
      }
      n.verified = addr.IsLoopback() || !n.gatewayMac.empty();
      if (n.verified) n.fingerprint = NetworkFingerprint(n.name, iface.hardware, n.cidr, n.gateway, n.gatewayMac);
      out.push_back(std::move(n));
    }
  }
  return out;
}

NetworkList::NetworkList(std::function<std::vector<Network>()> build, Clock::duration fresh, Clock::duration usable,
                         std::function<Clock::time_point()> now)
    : build_(std::move(build)), fresh_(fresh), usable_(usable), now_(std::move(now)) {}

NetworkList::~NetworkList() { Settle(); }

void NetworkList::Settle() {
  std::unique_lock lock(mu_);
  settled_.wait(lock, [this] { return !rebuilding_; });
}

void NetworkList::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  settled_.wait(lock, [this] { return !rebuilding_; });
}

std::vector<Network> NetworkList::Get() {
  std::unique_lock lock(mu_);
  const auto age = built_ ? now_() - *built_ : Clock::duration::max();
  if (age < fresh_) return list_;
  if (age < usable_) {
    if (!rebuilding_ && !closed_) {
      rebuilding_ = true;
      try {
        std::thread([this] {
          std::vector<Network> next = build_();
          std::lock_guard lock(mu_);
          list_ = std::move(next);
          built_ = now_();
          rebuilding_ = false;
          settled_.notify_all();
        }).detach();
      } catch (const std::system_error&) {
        // Without a thread the list stays as it is until a caller finds it too old.
        rebuilding_ = false;
      }
    }
    return list_;
  }
  // Too old to give out: the caller waits, for a rebuild under way or for its own.
  settled_.wait(lock, [this] { return !rebuilding_; });
  if (built_ && now_() - *built_ < usable_) return list_;
  rebuilding_ = true;
  lock.unlock();
  std::vector<Network> next = build_();
  lock.lock();
  list_ = std::move(next);
  built_ = now_();
  rebuilding_ = false;
  settled_.notify_all();
  return list_;
}

namespace {

NetworkList* TheNetworkList() {
  static NetworkList* const list = [] {
    // Never destroyed, and closed at exit before the hash library is torn down: a full start of
    // the library registers its exit handler before ours, so it runs after ours, and a rebuild
    // (which hashes) never outlives it. A hash alone starts it only in part, with no handler yet;
    // an empty set of options is taken as already done.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    auto* made = new NetworkList(ListNetworks, kCacheLifetime, kUsableLifetime);
    std::atexit([] { TheNetworkList()->Close(); });
    return made;
  }();
  return list;
}

}  // namespace

std::vector<Network> Networks() { return TheNetworkList()->Get(); }

}  // namespace core
