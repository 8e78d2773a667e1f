#include "core/config/catalog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "core/config/bundled.h"

namespace core {
namespace {

[[noreturn]] void BuildDefect(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

// The non-UDP ports that the catalog records of remote-login engines listen on.
const std::set<int64_t>& RemoteLoginPorts() {
  static const std::set<int64_t> ports = [] {
    std::set<int64_t> s;
    for (const CatalogRecord& r : CatalogRecords()) {
      if (!r.traits.remoteLogin) continue;
      for (const Endpoint& e : r.module.endpoints) {
        if (e.transport != "udp") s.insert(e.port);
      }
    }
    return s;
  }();
  return ports;
}

}  // namespace

const std::vector<CatalogRecord>& CatalogRecords() {
  static const std::vector<CatalogRecord> records = [] {
    const auto text = BundledFile("modules.yaml");
    if (!text) BuildDefect("missing bundled module catalog");
    std::vector<CatalogRecord> decoded;
    if (auto st = yaml::Decode(*text, decoded, /*strict=*/false); !st) {
      BuildDefect("invalid bundled module catalog: " + st.error().Message());
    }
    return decoded;
  }();
  return records;
}

const EngineTraits* BuiltinEngineTraits(std::string_view name) {
  if (name.empty()) return nullptr;
  const auto& records = CatalogRecords();
  const auto it = std::ranges::find(records, name, [](const CatalogRecord& r) { return std::string_view(r.module.engineRef); });
  return it == records.end() ? nullptr : &it->traits;
}

bool AnyEngineHas(bool EngineTraits::*trait, std::initializer_list<std::string_view> names) {
  return std::ranges::any_of(names, [trait](std::string_view name) {
    const EngineTraits* t = BuiltinEngineTraits(name);
    return t && t->*trait;
  });
}

bool RemoteLogin(const Module& m) {
  if (AnyEngineHas(&EngineTraits::remoteLogin, {m.id, m.engineRef, m.engine})) return true;
  return std::ranges::any_of(m.endpoints, [](const Endpoint& e) {
    return e.transport == "ssh" || (e.transport != "udp" && RemoteLoginPorts().contains(e.port));
  });
}

bool WaitsForClient(const Module& m) {
  return AnyEngineHas(&EngineTraits::waitsForClient, {m.engineRef.empty() ? m.id : m.engineRef});
}

std::string DiscoveryGroup(const Module& m) {
  const EngineTraits* t = BuiltinEngineTraits(m.engineRef.empty() ? m.id : m.engineRef);
  return t ? t->discoveryGroup : "";
}

}  // namespace core
