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
#include "base/process.h"
#include "base/strings.h"

namespace core {
namespace {

constexpr size_t kCommandOutputLimit = 131072;
constexpr auto kCommandTimeout = std::chrono::seconds(1);
constexpr auto kCacheLifetime = std::chrono::seconds(2);
constexpr auto kUsableLifetime = std::chrono::seconds(30);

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

std::map<std::string, GatewayIdentity> GatewaysFrom(const std::vector<std::string>& routeArgs,
                                                    const std::vector<std::string>& neighbourArgs) {
  const auto routes = NetworkCommand("ip", routeArgs);
  const auto neighbours = NetworkCommand("ip", neighbourArgs);
  if (!routes || !neighbours) return {};
  return ParseLinuxGateways(*routes, *neighbours);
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
  std::vector<Route> routes;
  std::vector<Neighbour> neighbours;
  if (!base::json::Decode(routesText, routes, /*strict=*/false) ||
      !base::json::Decode(neighboursText, neighbours, /*strict=*/false)) {
    return {};
  }
  std::stable_sort(routes.begin(), routes.end(), [](const Route& a, const Route& b) { return a.metric < b.metric; });
  std::map<std::string, GatewayIdentity> out;
  for (const auto& r : routes) {
    if (r.dev.empty() || !base::IPAddr::Parse(r.gateway) || out.contains(r.dev)) continue;
    std::string mac;
    for (const auto& n : neighbours) {
      if (n.dev != r.dev || n.dst != r.gateway) continue;
      const bool unusable = std::any_of(n.state.begin(), n.state.end(),
                                        [](const std::string& s) { return s == "FAILED" || s == "INCOMPLETE"; });
      if (!unusable) mac = CanonicalMac(n.lladdr);
    }
    out[r.dev] = {r.gateway, mac};
  }
  return out;
}

std::map<std::string, GatewayIdentity> LocalGateways() {
  auto v4 = GatewaysFrom({"-j", "route", "show", "default"}, {"-j", "neigh", "show"});
  const auto v6 = GatewaysFrom({"-j", "-6", "route", "show", "default"}, {"-j", "-6", "neigh", "show"});
  for (const auto& [dev, gw] : v6) {
    const auto it = v4.find(dev);
    if (it == v4.end() || it->second.mac.empty()) v4[dev] = gw;
  }
  return v4;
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
