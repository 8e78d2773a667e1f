#include "upnp/actions.h"

#include "sdk/clock.h"
#include "sdk/identity.h"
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
  const char* name;
  ActionResult (*run)(const ActionCall& c);
};

constexpr Action kActions[] = {
    {"GetExternalIPAddress",
     [](const ActionCall& c) { return Fixed({{"NewExternalIPAddress", ExternalAddress(c.in)}}); }},
    {"GetStatusInfo",
     [](const ActionCall& c) {
       // The connection came up with the gateway.
       return Fixed({{"NewConnectionStatus", "Connected"},
                     {"NewLastConnectionError", "ERROR_NONE"},
                     {"NewUptime", std::to_string(sdk::UptimeNanos(c.in) / sdk::kNanosPerSecond)}});
     }},
    {"GetNATRSIPStatus", [](const ActionCall&) { return Fixed({{"NewRSIPAvailable", "0"}, {"NewNATEnabled", "1"}}); }},
    {"GetConnectionTypeInfo",
     [](const ActionCall&) {
       return Fixed({{"NewConnectionType", "IP_Routed"}, {"NewPossibleConnectionTypes", "IP_Routed"}});
     }},
    {"AddPortMapping", AddPortMapping},
    {"DeletePortMapping", DeletePortMapping},
    {"GetSpecificPortMappingEntry", GetSpecificPortMappingEntry},
    {"GetGenericPortMappingEntry", [](const ActionCall&) { return ActionResult{kArrayIndexInvalid, {}, nullptr}; }},
};

}  // namespace

std::string ExternalAddress(const sdk::Input& in) {
  const uint64_t h = sdk::IdentityNumber(in, "external-address");
  return "100." + std::to_string(64 + (h & 63)) + "." + std::to_string((h >> 8) & 255) + "." +
         std::to_string(1 + (h >> 16) % 254);
}

ActionResult RunAction(std::string_view action, const ActionCall& call) {
  for (const Action& a : kActions) {
    if (action == a.name) return a.run(call);
  }
  return {kInvalidAction, {}, nullptr};
}

}  // namespace upnp
