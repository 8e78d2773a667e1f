// One decoy session on a TCP listener, as the service's accept task hands it to the engine host.
// The accept task fills it; the engine host's Serve runs the session on the task's own thread and
// reports every engine event through Emit.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/file.h"
#include "core/config/config.h"
#include "engineipc/routing.h"

namespace core {

// A client silent this long has said what it will: before its session starts it is let go, and in
// a session its engine is told the input ended.
inline constexpr std::chrono::seconds kClientSilence{10};

// The longest a session waits for its turn, from the moment it is ready until it has a worker;
// then it is refused. A client that has gone meanwhile (base::PeerGone) ends its wait at once; one
// that shut down its sending side after its request waits on and is served in its turn.
inline constexpr std::chrono::seconds kLongestWait{5};

struct Session {
  // On a shared port: the decoys of the listener's current route generation, in order (the
  // worker's route indexes refer to this list), the routes that may not be selected, the
  // generation's key, and the callback that records the chosen decoy for this connection and
  // answers whether it still belongs to the current generation. Empty for a plain listener.
  std::vector<Module> routeModules;
  std::vector<engineipc::Route> blockedRoutes;
  std::string routingKey;
  std::function<bool(const std::string& module_id)> selectRoute;

  std::string NetworkID;   // network id of the contact
  std::string SourceMAC;   // what passive discovery last saw for the source, possibly empty
  std::string DeviceName;  //   "
  std::string Transport;   // "tcp", "tls" or "ssh"; empty counts as "tcp"

  base::Fd Conn;              // the client connection; Serve may shut it down, the task closes it
  std::string LocalAddress;   // the connection's local and remote addresses, "host:port"
  std::string RemoteAddress;  //   ("[host]:port" for IPv6)

  // When the connection became ready for its session: at its accept, or, for one held until its
  // client spoke, when its first bytes came. Its waits for a session and a worker end
  // kLongestWait later. Unset: when Serve begins.
  std::chrono::steady_clock::time_point Ready;

  Module module;       // a copy of the decoy taken at accept
  std::string ID;      // the session id, shared by every event of the session
  std::string IP;      // the source address without port
  bool RawEvidence = false;

  // Records one thing the decoy's engine reported: kind, summary, evidence, severity and, when
  // the engine named one, the detection rule. Events past the module's effective maxEvents are
  // dropped without trace. Safe from any thread.
  void Emit(const std::string& kind, const std::string& summary, const std::string& evidence,
            const std::string& severity, const std::string& detection = "") {
    const int64_t n = count.fetch_add(1) + 1;
    if (n > module.limits.Effective().maxEvents) return;
    if (emit) emit(*this, kind, summary, evidence, severity, detection);
  }
  // Records what the service itself saw of the session (the connection, the decoy a shared port
  // chose, why the session ended) outside the engine's budget: an engine that used up its
  // maxEvents must not cost the session its connection or its reason to end.
  void EmitServiceEvent(const std::string& kind, const std::string& summary, const std::string& evidence,
                        const std::string& severity) {
    if (emit) emit(*this, kind, summary, evidence, severity, "");
  }

  // Set by the service: builds the service's Event from the session and queues it.
  std::function<void(const Session&, const std::string& kind, const std::string& summary,
                     const std::string& evidence, const std::string& severity, const std::string& detection)>
      emit;
  std::atomic<int64_t> count{0};  // Emit calls
};

}  // namespace core
