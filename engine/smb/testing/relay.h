// A loopback TCP server that serves each connection as one engine session the way the worker
// does: a "connect" call, then one "data" call per chunk of at most 8,192 client bytes, the state
// carried from call to call, every call through the JSON of the engine ABI and every output held
// to the output rules. Real SMB clients reach the engine through it before a worker exists.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "sdk/abi.h"
#include "sdk/engine.h"

namespace smb::testing {

class Relay {
 public:
  // Listens on 127.0.0.1:port (0 picks a free port).
  static base::Result<std::unique_ptr<Relay>> Start(sdk::Step step, sdk::StringMap persona, uint16_t port = 0);
  ~Relay();

  uint16_t Port() const { return port_; }
  // Events of every session so far, in the order the engine produced them.
  std::vector<sdk::Event> Events();
  // Calls the worker would have failed: no output, or an output that breaks the rules.
  std::vector<std::string> Failures();

 private:
  Relay(sdk::Step step, sdk::StringMap persona) : step_(step), persona_(std::move(persona)) {}
  void Accept();
  void Serve(base::Fd conn);
  // One call; false when the session must end.
  bool Call(base::Fd& conn, const char* kind, std::string data, sdk::RawJSON& state);

  sdk::Step step_;
  sdk::StringMap persona_;
  base::Fd listener_, wake_[2];
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> sessions_;
  std::vector<sdk::Event> events_;
  std::vector<std::string> failures_;
};

}  // namespace smb::testing
