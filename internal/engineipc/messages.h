// The messages between the service and the engine worker. The service writes the boot message,
// one raw frame per engine, then requests; the worker answers the boot with "ready" (or a bare
// error reply), then serves either a batch of "call" requests or one "session".
//
// Fields marked omitted are left out of the JSON when empty, and readers treat a missing key as
// the empty value: route index 0 travels as a missing `route`. Readers ignore keys they do not
// know (decode with base::json::Decode(text, message, /*strict=*/false)).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engineipc/codec.h"
#include "engineipc/limits.h"
#include "engineipc/routing.h"
#include "sdk/abi.h"
#include "sdk/event.h"

namespace engineipc {

inline constexpr int64_t kProtocolVersion = 5;
// Raw engine frames after one boot message: 1, more only for a shared listener.
inline constexpr int64_t kMaxArtifacts = 4;
// A batch worker takes at most this many "call" requests.
inline constexpr int kMaxBatchCalls = 130;
// Client bytes in one "data" request, and bytes for the client in one "data" reply.
inline constexpr size_t kMaxDataChunk = 8192;
// The transport identity of a session (sshKey, certificate, certificateKey), each.
inline constexpr size_t kMaxTransportIdentity = 16384;

// Request kinds (service to worker).
inline constexpr const char* kRequestCall = "call";
inline constexpr const char* kRequestSession = "session";
inline constexpr const char* kRequestData = "data";
inline constexpr const char* kRequestEOF = "eof";
inline constexpr const char* kRequestAdmit = "admit";
inline constexpr const char* kRequestPassiveResult = "passive-result";

// Reply kinds (worker to service); the bare error reply has none.
inline constexpr const char* kReplyReady = "ready";
inline constexpr const char* kReplyResult = "result";
inline constexpr const char* kReplyData = "data";
inline constexpr const char* kReplyEvent = "event";
inline constexpr const char* kReplySelected = "selected";
inline constexpr const char* kReplySimulation = "simulation";
inline constexpr const char* kReplyPassive = "passive";
inline constexpr const char* kReplyClosed = "closed";

// Why a shared-port or TLS session ended before an engine ran.
inline constexpr const char* kEndIdle = "idle";
inline constexpr const char* kEndDisabled = "disabled";
inline constexpr const char* kEndMalformed = "malformed";
inline constexpr const char* kEndUnmatched = "unmatched";
inline constexpr const char* kEndIncomplete = "incomplete";
inline constexpr const char* kEndTLSHandshake = "tls-handshake";
// Application bytes a routing front inspects at most.
inline constexpr int64_t kMaxRoutingBytes = 4096;

struct SessionEnd {
  std::string reason;
  int64_t received = 0;  // application bytes inspected, 0-4096

  template <class V>
  void Fields(V& v) {
    v("reason", reason);
    v("received", received);
  }
  bool operator==(const SessionEnd&) const = default;

  // The fixed event of the reason (severity low in every case); http tells whether the shared
  // listener routes by HTTP. Errors: "invalid routing byte count", "invalid idle observation",
  // "unknown session end reason".
  base::Result<sdk::Event> Event(bool http) const;
};

struct Boot {
  int64_t version = kProtocolVersion;
  Limits limits;         // sent with every default filled in
  bool routing = false;  // a shared listener: one engine per route
  int64_t artifacts = 0;  // raw engine frames that follow; 0 counts as 1
  // Booted ahead of its session: the worker waits up to sessionSeconds for its first request,
  // and the session's time starts with that request.
  bool ahead = false;

  template <class V>
  void Fields(V& v) {
    v("version", version);
    v("limits", limits);
    v("routing", routing, base::json::kOmitEmpty);
    v("artifacts", artifacts, base::json::kOmitEmpty);
    v("ahead", ahead, base::json::kOmitEmpty);
  }
  bool operator==(const Boot&) const = default;
};

// The one session a worker serves.
struct Session {
  sdk::RawJSON simulation;  // state of a module that is not routed
  std::vector<Route> routes;         // enabled decoys of a shared listener, in the service's order
  std::vector<Route> blockedRoutes;  // decoys of the same listener that are not enabled
  std::string transport;             // "tcp", "tls" or "ssh"
  Profile profile;
  std::string localAddress;   // host:port of the listener
  std::string remoteAddress;  // host:port of the client
  sdk::Bytes sshKey;          // PEM private key of the SSH host key (transport "ssh")
  sdk::Bytes certificate;     // PEM certificate of the TLS identity (transport "tls")
  sdk::Bytes certificateKey;  // PEM private key of that certificate

  template <class V>
  void Fields(V& v) {
    v("simulation", simulation, base::json::kOmitEmpty);
    v("routes", routes, base::json::kOmitEmpty);
    v("blockedRoutes", blockedRoutes, base::json::kOmitEmpty);
    v("transport", transport);
    v("profile", profile);
    v("localAddress", localAddress);
    v("remoteAddress", remoteAddress);
    v("sshKey", sshKey, base::json::kOmitEmpty);
    v("certificate", certificate, base::json::kOmitEmpty);
    v("certificateKey", certificateKey, base::json::kOmitEmpty);
  }
  bool operator==(const Session&) const = default;
};

struct Request {
  std::optional<sdk::PassiveResult> passive;  // "passive-result"
  sdk::RawJSON simulation;                    // "admit": the granted route's simulation state
  int64_t route = 0;                          // "admit": index into the session's routes
  std::string kind;
  std::optional<sdk::Input> input;  // "call"
  std::optional<Session> session;   // "session"
  sdk::Bytes data;                  // "data": client bytes, 1-8,192

  template <class V>
  void Fields(V& v) {
    v("passive", passive, base::json::kOmitEmpty);
    v("simulation", simulation, base::json::kOmitEmpty);
    v("route", route, base::json::kOmitEmpty);
    v("kind", kind);
    v("input", input, base::json::kOmitEmpty);
    v("session", session, base::json::kOmitEmpty);
    v("data", data, base::json::kOmitEmpty);
  }
  bool operator==(const Request&) const = default;
};

struct Reply {
  std::optional<SessionEnd> end;              // "closed" by the routing front
  std::optional<sdk::PassiveRequest> passive;  // "passive"
  int64_t route = 0;                          // "selected"
  int64_t version = 0;                        // "ready": kProtocolVersion
  std::string kind;                           // empty only in the bare error reply
  sdk::Output output;                         // "result"; empty in every other kind
  sdk::Bytes data;                            // "data": bytes for the client; "simulation": the state's JSON text
  std::optional<sdk::Event> event;            // "event"
  std::string error;                          // "result", "closed" and the bare error reply

  template <class V>
  void Fields(V& v) {
    v("end", end, base::json::kOmitEmpty);
    v("passive", passive, base::json::kOmitEmpty);
    v("route", route, base::json::kOmitEmpty);
    v("version", version, base::json::kOmitEmpty);
    v("kind", kind, base::json::kOmitEmpty);
    v("output", output);
    v("data", data, base::json::kOmitEmpty);
    v("event", event, base::json::kOmitEmpty);
    v("error", error, base::json::kOmitEmpty);
  }
  bool operator==(const Reply&) const = default;
};

}  // namespace engineipc
