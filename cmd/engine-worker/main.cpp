// vellastone-engine-worker: the sandboxed process that runs decoy engines for one session, one
// batch of datagram calls or one engine self-test. The service starts it with no arguments, an
// empty environment, a fresh private working directory and two pipes as standard input and
// output; standard error carries only a sandbox failure.
//
//   vellastone-engine-worker                  serve the engine IPC protocol
//   vellastone-engine-worker --origin         the same as an origin: standard input is a Unix
//                                             socket, and each session is served by a copy
//   vellastone-engine-worker --sandbox-probe  report, as JSON, that files, sockets and programs
//                                             are out of reach (the service never passes it)
#include <signal.h>
#include <unistd.h>

#include <string_view>

#include "base/file.h"
#include "moduleworker/worker.h"
#include "workersandbox/sandbox.h"

#if defined(__SANITIZE_ADDRESS__)
// The leak checker stops the world with a kind of clone that the system-call filter refuses.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char** argv) {
  const bool origin = argc == 2 && std::string_view(argv[1]) == "--origin";
  // An origin's copies each pick their own processor.
  workersandbox::SetRuntimeLimits(/*pin=*/!origin);
  // A vanished service is an error value on the next write, not a signal.
  signal(SIGPIPE, SIG_IGN);
  auto entered = moduleworker::InitTLS();
  if (entered) entered = moduleworker::InitSSH();
  if (entered) entered = workersandbox::Enter(origin);
  if (!entered) {
    (void)base::WriteAll(2, entered.error().Message());
    return 1;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--sandbox-probe") return workersandbox::RunProbe(0, 1);
  moduleworker::Origin copies;
  copies.origin = origin;
  copies.forked = workersandbox::EnterForked;
  copies.ended = [](bool normal) { _exit(normal ? 0 : 1); };
  return moduleworker::Run(0, 1, copies) ? 0 : 1;
}
