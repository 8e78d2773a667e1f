#include "moduleworker/worker.h"

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/net.h"
#include "engineipc/codec.h"
#include "engineipc/frame.h"
#include "engineipc/messages.h"
#include "moduleworker/emitter.h"
#include "moduleworker/engine_call.h"
#include "moduleworker/pipe_io.h"
#include "moduleworker/session.h"

namespace moduleworker {

constexpr auto kBootTime = std::chrono::seconds(10);

namespace {

// The origin's loop (see Origin) on its socket `control`: true in a copy, whose `control` and
// `output` are then the session's pipes; false once the service closed the socket.
base::Result<bool> ServeCopies(int control, int output) {
  int copies = 0;
  for (;;) {
    // While copies run, the origin looks every second for those that ended, to reap them.
    struct pollfd p = {control, POLLIN, 0};
    const int ready = poll(&p, 1, copies > 0 ? 1000 : -1);
    if (ready < 0 && errno != EINTR) return base::Fail(base::Error::Sys("poll", errno));
    while (copies > 0 && waitpid(-1, nullptr, WNOHANG) > 0) --copies;
    if (ready <= 0) continue;
    auto request = base::ReceiveMessage(control, 1, CMSG_SPACE(3 * sizeof(int)));
    if (!request) {
      if (request.error().Sys() == EAGAIN || request.error().Sys() == EINTR) continue;
      return std::unexpected(request.error().Wrap("copy request"));
    }
    if (request->data.empty()) return false;
    if (request->truncated || request->fds.size() != 3) return base::Fail("invalid copy request");
    const pid_t pid = fork();
    if (pid == 0) {
      if (dup2(request->fds[0].get(), control) < 0 || dup2(request->fds[1].get(), output) < 0) {
        return base::Fail(base::Error::Sys("dup2", errno));
      }
      if (fchdir(request->fds[2].get()) < 0) return base::Fail(base::Error::Sys("fchdir", errno));
      return true;
    }
    request->fds.clear();
    if (pid < 0) {
      VS_TRY(base::SendMessage(control, "fork: " + base::SysText(errno)));
      continue;
    }
    ++copies;
    base::Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
      // Without a descriptor the service could not tell the copy from a later process of the
      // same id: the copy goes.
      const int err = errno;
      kill(pid, SIGKILL);
      VS_TRY(base::SendMessage(control, "pidfd_open: " + base::SysText(err)));
      continue;
    }
    const int fds[] = {pidfd.get()};
    VS_TRY(base::SendMessage(control, std::to_string(pid), fds));
  }
}

}  // namespace

base::Status Run(int input, int output, const Origin& origin) {
  VS_TRY(SetNonBlocking(input));
  VS_TRY(SetNonBlocking(output));
  auto in_waiter = FdWaiter::Make(input, POLLIN);
  if (!in_waiter) return std::unexpected(in_waiter.error());
  auto out_waiter = FdWaiter::Make(output, POLLOUT);
  if (!out_waiter) return std::unexpected(out_waiter.error());
  engineipc::WaitReady in_wait = (*in_waiter)->AsWaitReady();
  // The service writes the boot message as soon as the worker starts.
  const auto boot_deadline = Clock::now() + kBootTime;
  (*in_waiter)->SetDeadline(boot_deadline);
  (*out_waiter)->SetDeadline(boot_deadline);

  auto boot_frame = engineipc::Read(input, engineipc::kMaxBootFrame, in_wait);
  if (!boot_frame) return std::unexpected(boot_frame.error());
  engineipc::Boot boot;
  boot.version = 0;
  if (!base::json::Decode(*boot_frame, boot, /*strict=*/false) || boot.version != engineipc::kProtocolVersion) {
    return base::Fail("incompatible worker interface");
  }
  VS_TRY(boot.limits.Validate());
  const engineipc::Limits limits = boot.limits.Effective();

  Context session;
  session.deadline = Clock::now() + std::chrono::seconds(limits.sessionSeconds);
  (*in_waiter)->SetDeadline(session.deadline);
  (*out_waiter)->SetDeadline(session.deadline);

  const int64_t count = boot.artifacts == 0 ? 1 : boot.artifacts;
  if (count < 1 || count > engineipc::kMaxArtifacts || (count > 1 && !boot.routing)) {
    return base::Fail("invalid worker artifact count");
  }
  std::vector<std::string> artifacts;
  size_t total = 0;
  for (int64_t i = 0; i < count; ++i) {
    auto bytes = engineipc::Read(input, engineipc::kMaxArtifactFrame, in_wait);
    if (!bytes) return std::unexpected(bytes.error());
    total += bytes->size();
    if (total > engineipc::kMaxArtifactsTotal) return base::Fail(engineipc::kArtifactsTooLarge);
    artifacts.push_back(std::move(*bytes));
  }

  std::optional<Emitter> emitter;
  emitter.emplace(output, (*out_waiter)->AsWaitReady(), limits);
  // A worker booted ahead runs its engines under the session's time, which starts only with the
  // first request: their runtime takes no deadline of its own. Each call keeps its time limit,
  // and the service ends the worker when the session's time is up.
  Context engine_context = session;
  if (boot.ahead) engine_context.deadline = Clock::time_point::max();
  std::unique_ptr<EngineCall> plain;
  std::unique_ptr<RouteEngines> routes;
  if (boot.routing) {
    routes = std::make_unique<RouteEngines>(engine_context, std::move(artifacts), limits);
    // Booted ahead, every route's engine is ready before the client's first bytes choose one.
    if (boot.ahead) {
      if (auto built = routes->BuildAll(); !built) {
        engineipc::Reply failed;
        failed.error = built.error().Message();
        (void)emitter->Send(failed);
        return std::unexpected(built.error());
      }
    }
  } else {
    auto built = NewWorkerCall(engine_context, std::move(artifacts[0]), limits);
    artifacts.clear();
    if (!built) {
      engineipc::Reply failed;
      failed.error = built.error().Message();
      (void)emitter->Send(failed);
      return std::unexpected(built.error());
    }
    plain = std::move(*built);
  }
  if (origin.origin) {
    // Every copy starts with the origin's pages: the fork copies an entry for each page resident
    // in the origin, and the page itself once the copy writes it. The engines' memories are
    // mostly zeros, and the heap holds what the loading freed: both go back to the system before
    // the origin reports ready (and its memory is counted), so a copy's first write there takes
    // a fresh page instead of a copy.
    if (plain) plain->ReleaseZeroPages();
    if (routes) routes->ReleaseZeroPages();
    malloc_trim(0);
  }
  engineipc::Reply ready;
  ready.version = engineipc::kProtocolVersion;
  ready.kind = engineipc::kReplyReady;
  VS_TRY(emitter->Send(ready));

  if (origin.origin) {
    auto copy = ServeCopies(input, output);
    if (!copy) return std::unexpected(copy.error());
    if (!*copy) return {};
    // In the copy: the descriptors are the session's pipes now, and the waiters (which share
    // their wait set with the origin) are made again for them.
    if (origin.forked) VS_TRY(origin.forked());
    VS_TRY(SetNonBlocking(input));
    VS_TRY(SetNonBlocking(output));
    in_waiter = FdWaiter::Make(input, POLLIN);
    if (!in_waiter) return std::unexpected(in_waiter.error());
    out_waiter = FdWaiter::Make(output, POLLOUT);
    if (!out_waiter) return std::unexpected(out_waiter.error());
    in_wait = (*in_waiter)->AsWaitReady();
    emitter.emplace(output, (*out_waiter)->AsWaitReady(), limits);
    session.deadline = Clock::now() + std::chrono::seconds(limits.sessionSeconds);
    (*in_waiter)->SetDeadline(session.deadline);
    (*out_waiter)->SetDeadline(session.deadline);
  }
  Emitter& out = *emitter;

  bool waiting = boot.ahead;
  for (int calls = 0; calls < engineipc::kMaxBatchCalls;) {
    auto frame = engineipc::Read(input, engineipc::kMaxEnvelope, in_wait);
    if (!frame) return std::unexpected(frame.error());
    if (waiting) {
      waiting = false;
      session.deadline = Clock::now() + std::chrono::seconds(limits.sessionSeconds);
      (*in_waiter)->SetDeadline(session.deadline);
      (*out_waiter)->SetDeadline(session.deadline);
    }
    engineipc::Request req;
    if (!base::json::Decode(*frame, req, /*strict=*/false)) return base::Fail("invalid worker request");

    if (req.kind == engineipc::kRequestCall && req.input && !boot.routing) {
      CallResult result = (*plain)(*req.input);
      engineipc::Reply reply;
      reply.kind = engineipc::kReplyResult;
      reply.output = std::move(result.output);
      if (result.error) reply.error = result.error->Message();
      VS_TRY(out.Send(reply));
      ++calls;
      continue;
    }
    if (req.kind != engineipc::kRequestSession || !req.session) return base::Fail("invalid worker request kind");

    const engineipc::Session& s = *req.session;
    if (boot.routing && s.routes.size() != routes->Count()) return base::Fail("shared route/artifact count mismatch");
    if (!boot.routing && !s.routes.empty()) return base::Fail("unexpected shared routes");
    SessionResult outcome = ServeWithRoutes(session, input, out, plain.get(), routes.get(), s);
    engineipc::Reply closed;
    closed.kind = engineipc::kReplyClosed;
    if (!outcome) {
      if (outcome.error().end) {
        closed.end = outcome.error().end;
      } else if (!engineipc::IsEndOfInput(outcome.error().error)) {
        closed.error = outcome.error().error.Message();
      }
    }
    VS_TRY(out.Send(closed));
    if (origin.ended) origin.ended(outcome.has_value());
    if (!outcome) return std::unexpected(std::move(outcome.error().error));
    return {};
  }
  return {};
}

}  // namespace moduleworker
