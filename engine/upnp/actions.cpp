#include "upnp/actions.h"

#include "sdk/clock.h"
#include "sdk/identity.h"
#include "sdk/json.h"
#include "upnp/link.h"
#include "upnp/text.h"

namespace upnp {
namespace {

constexpr int kInvalidArgs = 402;
constexpr int kInvalidAction = 401;
constexpr int kArrayIndexInvalid = 713;
constexpr int kNoSuchEntry = 714;

// Whether a.b.c.0/24 lies in a block that is not a public unicast address of the internet:
// private, shared (carrier-grade NAT), loopback, link-local, benchmarking, documentation and the
// protocol blocks. Gateway clients take a gateway that reports one of these as not connected.
bool NotPublic(unsigned a, unsigned b, unsigned c) {
  return a == 0 || a == 10 || a == 127 || (a == 100 && b >= 64 && b < 128) || (a == 169 && b == 254) ||
         (a == 172 && b >= 16 && b < 32) || (a == 192 && b == 168) || (a == 198 && (b == 18 || b == 19)) ||
         (a == 192 && b == 0 && (c == 0 || c == 2)) || (a == 192 && b == 88 && c == 99) ||
         (a == 192 && b == 31 && c == 196) || (a == 192 && b == 52 && c == 193) ||
         (a == 192 && b == 175 && c == 48) || (a == 198 && b == 51 && c == 100) || (a == 203 && b == 0 && c == 113) ||
         a >= 224;
}

std::string Arg(const Arguments& args, std::string_view name) {
  for (const auto& [n, v] : args) {
    if (n == name) return v;
  }
  return "";
}

// The mapping key of the call, or "" when its external port or protocol is invalid.
std::string Key(const Arguments& args) {
  std::string protocol = Arg(args, "NewProtocol");
  for (char& c : protocol) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (Port(Arg(args, "NewExternalPort"), 1, 65535) < 0 || (protocol != "TCP" && protocol != "UDP")) return "";
  return Arg(args, "NewRemoteHost") + ":" + std::to_string(Port(Arg(args, "NewExternalPort"), 1, 65535)) + "/" + protocol;
}

// The arguments a mapping is stored with, in the order the indexed list answers them.
constexpr const char* kMappingArguments[] = {
    "NewRemoteHost", "NewExternalPort",           "NewProtocol",     "NewInternalPort", "NewInternalClient",
    "NewEnabled",    "NewPortMappingDescription", "NewLeaseDuration"};

ActionResult Fixed(Arguments results) { return {0, std::move(results), nullptr}; }

// The table form of the simulation state.
struct Table {
  upnp::Mappings Mappings;
  template <class V>
  void Fields(V& v) {
    v("Mappings", Mappings);
  }
};

// A mapping that would take the table beyond its count or its bytes is refused as a full
// table's is, and the table stays as it was.
ActionResult AddPortMapping(const ActionCall& c) {
  const Arguments& args = c.args;
  const std::string key = Key(args);
  if (key.empty() || Port(Arg(args, "NewInternalPort"), 1, 65535) < 0 || !IsIPAddress(Arg(args, "NewInternalClient")) ||
      (!c.mappings.count(key) && c.mappings.size() >= kMaxMappings)) {
    return {kInvalidArgs, {}, nullptr};
  }
  Mappings updated = c.mappings;
  auto& stored = updated[key];
  stored.clear();
  for (const char* name : kMappingArguments) stored[name] = Arg(args, name);
  if (EncodeTable(updated).size() > kMaxTableBytes) return {kInvalidArgs, {}, nullptr};
  c.mappings = std::move(updated);
  return {0, {}, "Attempted to create a router port forwarding rule"};
}

ActionResult DeletePortMapping(const ActionCall& c) {
  const std::string key = Key(c.args);
  if (key.empty()) return {kInvalidArgs, {}, nullptr};
  if (c.mappings.erase(key) == 0) return {kNoSuchEntry, {}, nullptr};
  return {0, {}, "Attempted to remove a router port forwarding rule"};
}

ActionResult GetSpecificPortMappingEntry(const ActionCall& c) {
  auto it = c.mappings.find(Key(c.args));
  if (it == c.mappings.end()) return {kNoSuchEntry, {}, nullptr};
  Arguments out;
  for (const char* name :
       {"NewInternalPort", "NewInternalClient", "NewEnabled", "NewPortMappingDescription", "NewLeaseDuration"}) {
    out.emplace_back(name, it->second[name]);
  }
  return Fixed(std::move(out));
}

// The table's entries in key order, the order every connection of the client sees, so that a
// client walking the indexes on a connection each lists every mapping once.
ActionResult GetGenericPortMappingEntry(const ActionCall& c) {
  const int index = Port(Arg(c.args, "NewPortMappingIndex"), 0, 65535);
  if (index < 0) return {kInvalidArgs, {}, nullptr};
  if (static_cast<size_t>(index) >= c.mappings.size()) return {kArrayIndexInvalid, {}, nullptr};
  const auto& stored = std::next(c.mappings.begin(), index)->second;
  Arguments out;
  for (const char* name : kMappingArguments) {
    const auto value = stored.find(name);
    out.emplace_back(name, value == stored.end() ? "" : value->second);
  }
  return Fixed(std::move(out));
}

struct Action {
  const char* service;
  const char* name;
  ActionResult (*run)(const ActionCall& c);
};

ActionResult Count(const char* name, uint32_t value) { return Fixed({{name, std::to_string(value)}}); }

constexpr const char* kCommon = kCommonInterfaceService;
constexpr const char* kIP = kIPConnectionService;

constexpr Action kActions[] = {
    {kCommon, "GetCommonLinkProperties",
     [](const ActionCall& c) {
       // The line of the fibre or cable modem in front of the router.
       const WANLink link = LinkOf(c.in);
       return Fixed({{"NewWANAccessType", "Ethernet"},
                     {"NewLayer1UpstreamMaxBitRate", std::to_string(link.upstream_bps)},
                     {"NewLayer1DownstreamMaxBitRate", std::to_string(link.downstream_bps)},
                     {"NewPhysicalLinkStatus", "Up"}});
     }},
    {kCommon, "GetTotalBytesSent",
     [](const ActionCall& c) { return Count("NewTotalBytesSent", LinkOf(c.in).bytes_sent); }},
    {kCommon, "GetTotalBytesReceived",
     [](const ActionCall& c) { return Count("NewTotalBytesReceived", LinkOf(c.in).bytes_received); }},
    {kCommon, "GetTotalPacketsSent",
     [](const ActionCall& c) { return Count("NewTotalPacketsSent", LinkOf(c.in).packets_sent); }},
    {kCommon, "GetTotalPacketsReceived",
     [](const ActionCall& c) { return Count("NewTotalPacketsReceived", LinkOf(c.in).packets_received); }},
    {kCommon, "GetEnabledForInternet", [](const ActionCall&) { return Fixed({{"NewEnabledForInternet", "1"}}); }},
    {kIP, "GetExternalIPAddress",
     [](const ActionCall& c) { return Fixed({{"NewExternalIPAddress", ExternalAddress(c.in)}}); }},
    {kIP, "GetStatusInfo",
     [](const ActionCall& c) {
       // The connection came up with the gateway.
       return Fixed({{"NewConnectionStatus", "Connected"},
                     {"NewLastConnectionError", "ERROR_NONE"},
                     {"NewUptime", std::to_string(sdk::UptimeNanos(c.in) / sdk::kNanosPerSecond)}});
     }},
    {kIP, "GetNATRSIPStatus", [](const ActionCall&) { return Fixed({{"NewRSIPAvailable", "0"}, {"NewNATEnabled", "1"}}); }},
    {kIP, "GetConnectionTypeInfo",
     [](const ActionCall&) {
       return Fixed({{"NewConnectionType", "IP_Routed"}, {"NewPossibleConnectionTypes", "IP_Routed"}});
     }},
    {kIP, "AddPortMapping", AddPortMapping},
    {kIP, "DeletePortMapping", DeletePortMapping},
    {kIP, "GetSpecificPortMappingEntry", GetSpecificPortMappingEntry},
    {kIP, "GetGenericPortMappingEntry", GetGenericPortMappingEntry},
};

}  // namespace

std::string EncodeTable(const Mappings& m) { return sdk::json::Encode(Table{m}); }

bool DecodeTable(std::string_view text, Mappings& m) {
  Table t;
  if (text.size() > kMaxTableBytes || !sdk::json::Decode(text, t) || t.Mappings.size() > kMaxMappings) return false;
  m = std::move(t.Mappings);
  return true;
}

std::string ExternalAddress(const sdk::Input& in) {
  uint64_t h = sdk::IdentityNumber(in, "external-address");
  for (;;) {
    const unsigned a = 1 + h % 223, b = (h >> 8) & 255, c = (h >> 16) & 255, d = 1 + (h >> 24) % 254;
    if (!NotPublic(a, b, c)) {
      return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
    }
    h = h * 0x9e3779b97f4a7c15ULL + 0x7f4a7c15ULL;
  }
}

ActionResult RunAction(std::string_view service, std::string_view action, const ActionCall& call) {
  for (const Action& a : kActions) {
    if (service == a.service && action == a.name) return a.run(call);
  }
  return {kInvalidAction, {}, nullptr};
}

}  // namespace upnp
