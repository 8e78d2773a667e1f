// The engine worker's side of the engine IPC protocol: it boots from the service's frames,
// loads the engines, and then serves either a batch of engine calls or one relayed session,
// fronting TLS or SSH and choosing the route of a shared port on the way.
#pragma once

#include <functional>

#include "base/error.h"

namespace moduleworker {

// Serves the protocol on the service's pipes: boot, engine artifacts, the ready reply, then at
// most 130 "call" requests or one "session". Returns normally after a session that the engine
// closed, or after the 130th call; every other end is an error (the end of the client's input
// included). Both descriptors are switched to non-blocking mode.
//
// An origin (a worker booted ahead with the origin's sandbox) serves no session itself. Before
// it reports ready it gives back its engines' zero pages and its heap's free memory, which its
// copies would otherwise inherit. Once ready it waits on `input`, a Unix socket, for requests of
// one byte that pass three descriptors, the input and output pipes of a new session and its
// private directory; for each it forks a copy of itself, booted as it is, and answers with the
// copy's process id as text and a process descriptor for it. The copy takes the pipes as its
// `input` and `output` and the directory as its working directory, runs `forked` (its sandbox),
// and serves them like a worker booted ahead. The origin reaps its copies, and returns normally
// once the service closes the socket.
//
// `ended`, when set, is called once a session's last reply is written, with whether the session
// ended normally: a worker process, which serves nothing after its session, ends there (the
// program passes _exit) instead of taking apart the engines and the session it built, which in
// an origin's copy would first copy the origin's pages it frees.
struct Origin {
  bool origin = false;
  std::function<base::Status()> forked;
  std::function<void(bool normal)> ended;
};
base::Status Run(int input, int output, const Origin& origin = {});

// Prepares the TLS front (the TLS library reads its configuration); call once before the
// system-call filter goes on.
base::Status InitTLS();
// Prepares the SSH front (its cryptography, and no logging); call once before the filter too.
base::Status InitSSH();

}  // namespace moduleworker
