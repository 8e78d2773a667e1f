// The built-in module catalog (modules.yaml) as the programs carry it: one record per built-in
// engine, holding the decoy profile that becomes a module of the default configuration and the
// engine's traits, what the service itself must know of that engine. The traits exist in the
// catalog only: the modules made from it, and so every stored configuration and API reply, never
// carry them. A new built-in decoy declares its traits in its catalog record and nowhere else.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.h"

namespace core {

struct EngineTraits {
  // A remote shell or debugging service: its decoys are admitted and rated as remote sign-in,
  // and so is any decoy listening (other than on UDP) on one of its catalog ports.
  bool remoteLogin = false;
  // The device class whose identity value the engine's decoys share; empty: a class of its own.
  std::string identityClass;
  // The profile's default HTTP rules are the built-in rules pack.
  bool defaultHTTPRules = false;
  // A persona `authentication` of "none" is kept; any other value is forced to "observe".
  bool authenticationNone = false;
  // The persona's `username` and `password` never reach the engine.
  bool withoutCredentials = false;
  // The engine says nothing, and records nothing, until the client has spoken: its decoys' silent
  // connections wait for their first bytes in the service, without a worker.
  bool waitsForClient = false;
  // The IPv4 multicast group that the devices the engine plays listen on for discovery searches
  // (sent to the port of its UDP endpoints); empty: the engine answers datagrams sent to it alone.
  std::string discoveryGroup;

  template <class V>
  void Fields(V& v) {
    using base::json::kOmitEmpty;
    v("remoteLogin", remoteLogin, kOmitEmpty);
    v("identityClass", identityClass, kOmitEmpty);
    v("defaultHTTPRules", defaultHTTPRules, kOmitEmpty);
    v("authenticationNone", authenticationNone, kOmitEmpty);
    v("withoutCredentials", withoutCredentials, kOmitEmpty);
    v("waitsForClient", waitsForClient, kOmitEmpty);
    v("discoveryGroup", discoveryGroup, kOmitEmpty);
  }
  bool operator==(const EngineTraits&) const = default;
};

// One catalog record: the YAML keys of a module, and `traits`.
struct CatalogRecord {
  Module module;
  EngineTraits traits;

  template <class V>
  void Fields(V& v) {
    module.Fields(v);
    v("traits", traits);
  }
};

// The catalog in its order, decoded once. Keys that a record lacks are ignored; a catalog that is
// missing or does not decode is a build defect and stops the program.
const std::vector<CatalogRecord>& CatalogRecords();

// The traits of the built-in engine of that name (the `engineRef` of a catalog record, which is
// also its id); nullptr for any other name.
const EngineTraits* BuiltinEngineTraits(std::string_view name);

// True when one of the names is a built-in engine with the trait.
bool AnyEngineHas(bool EngineTraits::*trait, std::initializer_list<std::string_view> names);

// The decoy offers remote sign-in (a remote shell or debugging): its id, engineRef or engine
// names a remoteLogin engine, or one of its endpoints has transport "ssh", or is no UDP endpoint
// and listens on a port that a remoteLogin engine's catalog record listens on.
bool RemoteLogin(const Module& m);

// The decoy's engine waits for the client before it says anything: the built-in engine its
// `engineRef` names (its id when that is empty) has the waitsForClient trait. Any other engine
// may greet first.
bool WaitsForClient(const Module& m);

// The discovery group of the built-in engine that the decoy's `engineRef` names (its id when that
// is empty); empty for any other engine.
std::string DiscoveryGroup(const Module& m);

}  // namespace core
