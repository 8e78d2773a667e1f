// The SSH front: the worker runs an SSH server for SSH decoys over the relayed stream, with the
// decoy's host key, so that engines see sign-in attempts and shell commands as plain calls
// ("auth", "connect", "command") and never the SSH protocol.
//
// The server is libssh in server mode. libssh talks to a socket, so the worker gives it one end
// of a Unix socket pair and pumps bytes between the other end and the relayed stream. libssh runs
// on the session's main task only; each started channel has a task of its own, which hands its
// output to the main task and takes its input from it.
#pragma once

#include <string_view>

#include "engineipc/messages.h"
#include "moduleworker/conn.h"
#include "moduleworker/emitter.h"
#include "moduleworker/engine_call.h"
#include "moduleworker/outcome.h"

namespace moduleworker {

// The engine context of the sign-in or of one channel: each keeps its own engine state, and all
// share the session's one engine.
class SSHSession {
 public:
  SSHSession(const engineipc::Session& s, EngineCall& call, Emitter& out) : s_(s), call_(call), out_(out) {}

  // One engine call of `kind` with `data`. The output's events are emitted in order (the first
  // refusal is the error); a failed call returns its error with whatever output it produced.
  // An output asking for passive data, simulation state or frames fails with "SSH does not
  // support simulation state or delayed frames".
  CallResult Invoke(std::string_view kind, std::string_view data);

 private:
  const engineipc::Session& s_;
  EngineCall& call_;
  Emitter& out_;
  sdk::RawJSON state_;
};

// Serves the session's SSH connection on conn: version "SSH-2.0-OpenSSH_8.4", the session's
// sshKey as the only host key, password sign-in only with at most 5 attempts, the handshake
// with sign-in within 10 seconds, and up to four session channels. Returns normally when the
// client's connection ends after sign-in; a failed handshake or sign-in, an unusable host key
// ("invalid decoy SSH identity") and failures of the stream are errors.
SessionResult ServeSsh(Conn& conn, EngineCall& call, Emitter& out, const engineipc::Session& s);

}  // namespace moduleworker
