#include "upnp/actions.h"

#include "sdk/clock.h"
#include "sdk/identity.h"
#include "upnp/link.h"
#include "upnp/text.h"

namespace upnp {
namespace {

constexpr int kInvalidArgs = 402;
constexpr int kInvalidAction = 401;
constexpr int kArrayIndexInvalid = 713;
constexpr int kNoSuchEntry = 714;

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

ActionResult Fixed(Arguments results) { return {0, std::move(results), nullptr}; }

ActionResult AddPortMapping(const ActionCall& c) {
  const Arguments& args = c.args;
  Mappings& m = c.mappings;
  const std::string key = Key(args);
  if (key.empty() || Port(Arg(args, "NewInternalPort"), 1, 65535) < 0 || !IsIPAddress(Arg(args, "NewInternalClient")) ||
      (!m.count(key) && m.size() >= kMaxMappings)) {
    return {kInvalidArgs, {}, nullptr};
  }
  auto& stored = m[key];
  stored.clear();
  for (const char* name : {"NewRemoteHost", "NewExternalPort", "NewProtocol", "NewInternalPort", "NewInternalClient",
                           "NewEnabled", "NewPortMappingDescription", "NewLeaseDuration"}) {
    stored[name] = Arg(args, name);
  }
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
    {kIP, "GetGenericPortMappingEntry", [](const ActionCall&) { return ActionResult{kArrayIndexInvalid, {}, nullptr}; }},
};

}  // namespace

std::string ExternalAddress(const sdk::Input& in) {
  const uint64_t h = sdk::IdentityNumber(in, "external-address");
  return "100." + std::to_string(64 + (h & 63)) + "." + std::to_string((h >> 8) & 255) + "." +
         std::to_string(1 + (h >> 16) % 254);
}

ActionResult RunAction(std::string_view service, std::string_view action, const ActionCall& call) {
  for (const Action& a : kActions) {
    if (service == a.service && action == a.name) return a.run(call);
  }
  return {kInvalidAction, {}, nullptr};
}

}  // namespace upnp
