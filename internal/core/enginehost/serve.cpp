// Serve: one decoy session from admission to its end. The session's thread reads the worker's
// replies and writes to the client; a reader thread of its own reads the client and passes its
// bytes on. Both write requests only through the worker's write lock.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <system_error>
#include <thread>

#include "base/digest.h"
#include "base/strings.h"
#include "core/enginehost/enginehost.h"
#include "core/enginehost/passive.h"
#include "core/enginehost/worker.h"
#include "engineipc/codec.h"
#include "engineipc/frame.h"
#include "engineipc/messages.h"
#include "engineipc/validate.h"

namespace core {
namespace {

constexpr auto kClientIdle = std::chrono::seconds(10);
constexpr auto kGrantLimit = std::chrono::seconds(3);
constexpr int64_t kMaxPassiveRequests = 32;
constexpr int64_t kMaxSimulationStores = 128;

engineipc::Profile ProfileOf(const DecoyIdentities* identities, const Module& m, bool passive) {
  engineipc::Profile p;
  p.passiveData = passive && m.passiveData;
  p.endpoints = m.endpoints;
  p.simulationVersion = m.simulationVersion;
  p.persona = DecoyPersona(identities, m);
  p.files = EngineFiles(m);
  p.commands = m.commands;
  return p;
}

// Writes all of data to the client before the deadline, or until the session ends.
base::Status WriteClient(int fd, std::string_view data, int stop_fd, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return base::Fail(base::Error::Sys("write to client", errno));
    auto ready = WaitFd(fd, POLLOUT, stop_fd, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (*ready == Wake::kTimeout) return base::Fail("write to client: i/o timeout");
    if (*ready == Wake::kStopped) return base::Fail(kCanceled);
  }
  return {};
}

// The client reader: the client's bytes go to the worker in pieces of at most 8,192 bytes; a
// client silent for 10 s, or gone, makes the worker finish the session on "eof".
struct ClientReader {
  EngineWorker& worker;
  int conn;
  int stop_fd;
  std::stop_source& session;
  std::atomic<int64_t>& input;
  int64_t input_limit;
  bool passive;

  void operator()() const {
    char buf[engineipc::kMaxDataChunk];
    bool quiet_end = false;  // the end of input or the idle time, which the worker handles itself
    for (;;) {
      auto ready = WaitFd(conn, POLLIN, stop_fd, Clock::now() + kClientIdle);
      if (!ready || *ready == Wake::kStopped) break;
      if (*ready == Wake::kTimeout) {
        quiet_end = true;
        break;
      }
      const ssize_t n = recv(conn, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        quiet_end = n == 0;
        break;
      }
      if (input.fetch_add(n) + n > input_limit) {
        session.request_stop();
        return;
      }
      engineipc::Request data;
      data.kind = engineipc::kRequestData;
      data.data = sdk::Bytes(std::string_view(buf, static_cast<size_t>(n)));
      if (!worker.Send(data, stop_fd)) return;
    }
    engineipc::Request eof;
    eof.kind = engineipc::kRequestEOF;
    (void)worker.Send(eof, stop_fd);
    if (passive || !quiet_end) session.request_stop();
  }
};

}  // namespace

base::Status EngineHost::Serve(std::stop_token stop, Session& s) {
  const engineipc::Limits limits = s.module.limits.Effective();
  const std::string transport = s.Transport.empty() ? "tcp" : s.Transport;
  const bool routed = !s.routeModules.empty();
  const auto write_deadline = Clock::now() + std::chrono::seconds(limits.sessionSeconds);
  auto slot = AcquireQueued(stop, s.routingKey.empty() ? s.module.id : s.routingKey, s.IP,
                            AdmissionClass(s.module, s.Transport), limits);
  if (!slot) return std::unexpected(slot.error());

  std::stop_source session;
  std::stop_callback end_with_service(stop, [&session] { session.request_stop(); });
  StopFd session_ended(session.get_token());

  std::vector<const Module*> engine_modules;
  for (const Module& r : s.routeModules) engine_modules.push_back(&r);
  if (!routed) engine_modules.push_back(&s.module);
  std::vector<std::string> engines, digests;
  size_t total = 0;
  for (const Module* m : engine_modules) {
    auto bytes = ReadEngineFile(m->engineFile);
    if (!bytes) return std::unexpected(bytes.error());
    total += bytes->size();
    if (total > engineipc::kMaxArtifactsTotal) return base::Fail(engineipc::kArtifactsTooLarge);
    digests.push_back(base::Sha256(*bytes));
    engines.push_back(std::move(*bytes));
  }
  auto started = StartBundle(Context{session.get_token()}, engines, routed, limits);
  if (!started) return std::unexpected(started.error());
  engines.clear();
  const std::shared_ptr<EngineWorker> worker = std::move(*started);
  VS_TRY(Track(worker));
  struct ReleaseWorker {
    EngineHost* host;
    const std::shared_ptr<EngineWorker>& worker;
    ~ReleaseWorker() { host->release(worker); }
  } release_worker{this, worker};

  const DecoyIdentities* identities = options_.identities.get();
  engineipc::Request start;
  start.kind = engineipc::kRequestSession;
  engineipc::Session& msg = start.session.emplace();
  msg.profile = ProfileOf(identities, s.module, true);
  msg.localAddress = s.LocalAddress;
  msg.remoteAddress = s.RemoteAddress;
  msg.blockedRoutes = s.blockedRoutes;
  for (const Module& r : s.routeModules) {
    if (!r.routing || r.limits.Effective() != limits) return base::Fail("inconsistent shared route snapshot");
    msg.routes.push_back({r.id, *r.routing, ProfileOf(identities, r, false)});
  }
  msg.transport = transport;
  if (transport == "ssh") msg.sshKey = options_.sshHostKey;
  if (transport == "tls") {
    auto tls = DecoyCertificate(options_.identities.get(), s.routeModules, s.module);
    if (!tls) return std::unexpected(tls.error());
    msg.certificate = tls->certificate;
    msg.certificateKey = tls->key;
  }
  std::optional<SimulationLease> lease;
  if (!routed && s.module.simulationVersion == 1) {
    auto taken = simulation_.Acquire(session.get_token(), SimulationKey(s, digests[0]));
    if (!taken) return std::unexpected(taken.error());
    lease = std::move(*taken);
    msg.simulation = lease->Load();
  }
  VS_TRY(worker->Send(start));

  std::atomic<int64_t> input{0};
  const int64_t input_limit = limits.inputKiB * 1024, output_limit = limits.outputKiB * 1024;
  struct ReaderThread {
    std::stop_source& session;
    int conn;
    std::thread thread;
    ~ReaderThread() {
      session.request_stop();
      shutdown(conn, SHUT_RDWR);
      if (thread.joinable()) thread.join();
    }
  } reader{session, s.Conn.get(), {}};
  try {
    reader.thread = std::thread(
        ClientReader{*worker, s.Conn.get(), session_ended.Fd(), session, input, input_limit, s.module.passiveData});
  } catch (const std::system_error& e) {
    return base::Fail(base::Error::Sys("start session reader", e.code().value()));
  }

  PassiveChannel passive(s.LocalAddress, s.RemoteAddress, session.get_token(), session_ended.Fd());
  struct ClosePassive {
    PassiveChannel& channel;
    ~ClosePassive() { channel.Close(); }
  } close_passive{passive};
  AdmissionSlot selected_slot;

  // The replies wait without a limit of their own (the worker's end ends them), closing an
  // unused data listener when its time is up.
  const engineipc::WaitReady reply_wait = [&passive](int fd, short events) -> base::Status {
    for (;;) {
      auto ready = WaitFd(fd, events, -1, passive.Expiry());
      if (!ready) return std::unexpected(ready.error());
      if (*ready == Wake::kReady) return {};
      passive.Expire(Clock::now());
    }
  };

  bool selected = !routed;
  int64_t engine_events = 0, passive_requests = 0, stores = 0, output = 0;
  const int64_t max_replies = output_limit + limits.maxEvents + 2;
  for (int64_t handled = 0;; ++handled) {
    if (handled >= max_replies) return base::Fail("engine frame limit reached");
    auto frame = engineipc::Read(worker->Output(), engineipc::kMaxEnvelope, reply_wait);
    if (!frame) return base::Fail("isolated module ended unexpectedly or reached a resource limit");
    engineipc::Reply r;
    if (!base::json::Decode(*frame, r, false)) return base::Fail("invalid engine reply");

    if (r.kind == engineipc::kReplyData) {
      if (!selected && transport != "tls") return base::Fail("shared engine sent data before selection");
      if (r.data.empty() || r.data.size() > engineipc::kMaxDataChunk ||
          output + static_cast<int64_t>(r.data.size()) > output_limit) {
        return base::Fail("engine response limit reached");
      }
      output += static_cast<int64_t>(r.data.size());
      VS_TRY(WriteClient(s.Conn.get(), r.data, session_ended.Fd(), write_deadline));

    } else if (r.kind == engineipc::kReplyEvent) {
      if (!selected) return base::Fail("shared engine emitted an unattributed event");
      if (!r.event || engine_events >= limits.maxEvents) return base::Fail("engine event limit reached");
      VS_TRY(engineipc::ValidateEvent(*r.event));
      ++engine_events;
      s.Emit(r.event->kind, r.event->summary, r.event->evidence, r.event->severity, r.event->detection);

    } else if (r.kind == engineipc::kReplyClosed) {
      if (!r.end) {
        if (!r.error.empty()) return base::Fail("module session: " + std::string(base::FirstChars(r.error, 512)));
        return {};
      }
      const std::string& reason = r.end->reason;
      if (!r.error.empty() || (selected && reason != engineipc::kEndTLSHandshake) ||
          (reason == engineipc::kEndTLSHandshake && transport != "tls") || engine_events >= limits.maxEvents) {
        return base::Fail("invalid transport observation");
      }
      const bool http = routed && s.routeModules[0].routing && s.routeModules[0].routing->mode == engineipc::kRoutingHTTP;
      auto e = r.end->Event(http);
      if (!e) return std::unexpected(e.error());
      if (reason != engineipc::kEndIdle) s.Emit(e->kind, e->summary, e->evidence, e->severity, e->detection);
      return {};

    } else if (r.kind == engineipc::kReplyPassive) {
      if (!selected || !s.module.passiveData || transport != "tcp" || !r.passive ||
          passive_requests >= kMaxPassiveRequests) {
        return base::Fail("unauthorized passive channel");
      }
      ++passive_requests;
      sdk::Output request;
      request.passive = *r.passive;
      VS_TRY(engineipc::ValidateOutput(request));
      output += static_cast<int64_t>(r.passive->data.size());
      if (output > output_limit) return base::Fail("passive output limit");
      engineipc::Request result;
      result.kind = engineipc::kRequestPassiveResult;
      result.passive = passive.Handle(r.passive->action, r.passive->data);
      if (input.fetch_add(result.passive->bytes) + result.passive->bytes > input_limit) {
        return base::Fail("passive input limit");
      }
      VS_TRY(worker->SendWithin(kGrantLimit, result));

    } else if (r.kind == engineipc::kReplySelected) {
      if (selected || r.route < 0 || r.route >= static_cast<int64_t>(s.routeModules.size())) {
        return base::Fail("invalid shared route selection");
      }
      const size_t index = static_cast<size_t>(r.route);
      const Module chosen = s.routeModules[index];
      if (!s.selectRoute || !s.selectRoute(chosen.id)) return base::Fail("selected decoy is no longer enabled");
      auto reserved = ReserveSelectedModule(chosen.id, limits);
      if (!reserved) return std::unexpected(reserved.error());
      selected_slot = std::move(*reserved);
      s.module = chosen;
      s.Emit("connection", "Connected to " + chosen.name, "", "low");
      engineipc::Request admit;
      admit.kind = engineipc::kRequestAdmit;
      admit.route = r.route;
      if (chosen.simulationVersion == 1) {
        auto taken = simulation_.Acquire(session.get_token(), SimulationKey(s, digests[index]));
        if (!taken) return std::unexpected(taken.error());
        lease = std::move(*taken);
        admit.simulation = lease->Load();
      }
      VS_TRY(worker->SendWithin(kGrantLimit, admit));
      selected = true;

    } else if (r.kind == engineipc::kReplySimulation) {
      if (!selected || !lease || stores >= kMaxSimulationStores || r.data.empty()) {
        return base::Fail("unauthorized simulation state");
      }
      ++stores;
      VS_TRY(lease->Store(r.data));

    } else {
      return base::Fail("unexpected engine reply kind");
    }
  }
}

}  // namespace core
