// The records that cross the engine call boundary as JSON: the worker writes an Input into the
// engine's input buffer, the engine answers with an Output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sdk/event.h"
#include "sdk/wire.h"

namespace sdk {

inline constexpr int64_t kABIVersion = 1;
// Size of each of the engine's two call buffers; a larger input or output fails the call.
inline constexpr size_t kCallBufferSize = 131072;
// The most events one Output may carry; the call glue keeps an engine's Output within it.
inline constexpr size_t kMaxOutputEvents = 32;

struct Endpoint {
  std::string transport;
  int64_t port = 0;
  template <class V>
  void Fields(V& v) {
    v("transport", transport);
    v("port", port);
  }
  bool operator==(const Endpoint&) const = default;
};

// The service's answer to a data-connection request.
struct PassiveResult {
  int64_t bytes = 0;
  std::string sha256;
  std::string address;
  std::string error;
  template <class V>
  void Fields(V& v) {
    v("bytes", bytes, kOmitEmpty);
    v("sha256", sha256, kOmitEmpty);
    v("address", address, kOmitEmpty);
    v("error", error, kOmitEmpty);
  }
  bool operator==(const PassiveResult&) const = default;
};

// An engine's request to open, use or close a data connection: action "listen", "send",
// "receive" or "close"; data only with "send".
struct PassiveRequest {
  std::string action;
  Bytes data;
  template <class V>
  void Fields(V& v) {
    v("action", action);
    v("data", data, kOmitEmpty);
  }
  bool operator==(const PassiveRequest&) const = default;
};

// A piece of the response sent delayMs after the one before.
struct Frame {
  Bytes data;
  int64_t delayMs = 0;
  template <class V>
  void Fields(V& v) {
    v("data", data);
    v("delayMs", delayMs, kOmitEmpty);
  }
  bool operator==(const Frame&) const = default;
};

// Call kinds.
inline constexpr const char* kCallConnect = "connect";
inline constexpr const char* kCallData = "data";
inline constexpr const char* kCallPassiveResult = "passive-result";
inline constexpr const char* kCallAuth = "auth";
inline constexpr const char* kCallCommand = "command";
inline constexpr const char* kCallDatagram = "datagram";
inline constexpr const char* kCallTest = "test";

// The data of an "auth" call: the sign-in attempt the SSH front passes on.
struct SignInAttempt {
  std::string Username;
  std::string Password;
  template <class V>
  void Fields(V& v) {
    v("Username", Username);
    v("Password", Password);
  }
};

struct Input {
  std::optional<PassiveResult> passive;
  std::vector<Endpoint> endpoints;
  int64_t simulationVersion = 0;
  RawJSON simulation;
  std::string localAddress;
  int64_t abi = kABIVersion;
  Bytes data;
  // The state the engine returned from its previous call; empty (null) on the first call.
  RawJSON state;
  StringMap persona;
  std::string kind;
  StringMap files;
  StringMap commands;
  template <class V>
  void Fields(V& v) {
    v("passive", passive, kOmitEmpty);
    v("endpoints", endpoints, kOmitEmpty);
    v("simulationVersion", simulationVersion, kOmitEmpty);
    v("simulation", simulation, kOmitEmpty);
    v("localAddress", localAddress, kOmitEmpty);
    v("abi", abi);
    v("data", data);
    v("state", state);
    v("persona", persona);
    v("kind", kind);
    v("files", files, kOmitEmpty);
    v("commands", commands, kOmitEmpty);
  }
  bool operator==(const Input&) const = default;
};

struct Output {
  std::optional<PassiveRequest> passive;
  std::vector<Frame> frames;
  RawJSON simulation;
  Bytes data;
  RawJSON state;
  std::vector<Event> events;
  // Close the connection after sending; for kind "auth", refuse the sign-in.
  bool close = false;
  template <class V>
  void Fields(V& v) {
    v("passive", passive, kOmitEmpty);
    v("frames", frames, kOmitEmpty);
    v("simulation", simulation, kOmitEmpty);
    v("data", data);
    v("state", state);
    v("events", events);
    v("close", close);
  }
  bool operator==(const Output&) const = default;
};

}  // namespace sdk
