// Serve: one decoy session from admission to its end. Serve admits the session, starts its
// worker and builds the "session" request; the session's relay then runs it: the session's
// thread reads the worker's replies, one handler per reply kind, and writes to the client, while
// a reader thread of its own reads the client and passes its bytes on. Both write requests only
// through the worker's write lock.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <exception>
#include <future>
#include <optional>
#include <system_error>
#include <utility>

#include "base/digest.h"
#include "base/strings.h"
#include "base/sync.h"
#include "core/enginehost/admission.h"
#include "core/enginehost/ahead.h"
#include "core/enginehost/enginehost.h"
#include "core/enginehost/passive.h"
#include "core/enginehost/worker.h"
#include "engineipc/codec.h"
#include "engineipc/frame.h"
#include "engineipc/messages.h"
#include "engineipc/validate.h"

namespace core {
namespace {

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

// A send or receive error that says the client closed its connection: it left with bytes of ours
// unread, or sent more after we had closed.
bool ClientClosed(int error) { return error == ECONNRESET || error == EPIPE; }

// Writes all of data to the client before the deadline, or until the session ends. A client that
// has closed its connection takes nothing more: `gone` is set and the rest is dropped.
base::Status WriteClient(int fd, std::string_view data, int stop_fd, Clock::time_point deadline, bool& gone) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && ClientClosed(errno)) {
      gone = true;
      return {};
    }
    if (n < 0 && errno != EAGAIN) return base::Fail(base::Error::Sys("write to client", errno));
    auto ready = WaitFd(fd, POLLOUT, stop_fd, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (*ready == Wake::kTimeout) return base::Fail("write to client: i/o timeout");
    if (*ready == Wake::kStopped) return base::Fail(kCanceled);
  }
  return {};
}

// The client reader: the client's bytes go to the worker in pieces of at most 8,192 bytes; a
// client silent for 10 s, or gone, makes the worker finish the session on "eof": it handles the
// bytes it already has and ends the session itself, within the session's limits. An exception
// ends the session; it is kept for Serve, whose own it becomes.
struct ClientReader {
  EngineWorker& worker;
  int conn;
  int stop_fd;
  std::stop_source& session;
  std::atomic<int64_t>& input;
  int64_t input_limit;
  std::exception_ptr& failure;

  void operator()() const {
    try {
      Relay();
    } catch (...) {
      failure = std::current_exception();
      session.request_stop();
    }
  }

  void Relay() const {
    char buf[engineipc::kMaxDataChunk];
    // The client's close or the idle time, which the worker handles itself; anything else
    // stops the session.
    bool quiet_end = false;
    for (;;) {
      auto ready = WaitFd(conn, POLLIN, stop_fd, Clock::now() + kClientSilence);
      if (!ready || *ready == Wake::kStopped) break;
      if (*ready == Wake::kTimeout) {
        quiet_end = true;
        break;
      }
      const ssize_t n = recv(conn, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        quiet_end = n == 0 || ClientClosed(errno);
        break;
      }
      if (input.fetch_add(n) + n > input_limit) {
        session.request_stop();
        return;
      }
      ProbeClientBytes(std::string_view(buf, static_cast<size_t>(n)));
      engineipc::Request data;
      data.kind = engineipc::kRequestData;
      data.data = sdk::Bytes(std::string_view(buf, static_cast<size_t>(n)));
      if (!worker.Send(data, stop_fd)) return;
    }
    engineipc::Request eof;
    eof.kind = engineipc::kRequestEOF;
    (void)worker.Send(eof, stop_fd);
    if (!quiet_end) session.request_stop();
  }
};

// The engines of a session in the order of the worker's route indexes (every engine of the
// route generation on a shared port, else the decoy's own), with their SHA-256 digests.
struct SessionEngines {
  std::vector<std::string> engines, digests;
};

std::vector<std::string> SessionEngineFiles(const Session& s) {
  std::vector<std::string> out;
  for (const Module& r : s.routeModules) out.push_back(r.engineFile);
  if (s.routeModules.empty()) out.push_back(s.module.engineFile);
  return out;
}

base::Result<SessionEngines> ReadSessionEngines(const Session& s) {
  std::vector<std::string> engines, digests;
  size_t total = 0;
  for (const std::string& file : SessionEngineFiles(s)) {
    auto bytes = ReadEngineFile(file);
    if (!bytes) return std::unexpected(bytes.error());
    total += bytes->size();
    if (total > engineipc::kMaxArtifactsTotal) return base::Fail(engineipc::kArtifactsTooLarge);
    digests.push_back(base::Sha256(*bytes));
    engines.push_back(std::move(*bytes));
  }
  return SessionEngines{std::move(engines), std::move(digests)};
}

// The "session" request without simulation state, which the relay adds: the decoy's profile, the
// connection's addresses, the routes of a shared port, and the transport with the SSH host key
// or the TLS certificate.
base::Result<engineipc::Request> SessionRequest(const EngineHostOptions& options, const Session& s,
                                                const engineipc::Limits& limits) {
  const DecoyIdentities* identities = options.identities.get();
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
  msg.transport = s.Transport.empty() ? "tcp" : s.Transport;
  if (msg.transport == "ssh") msg.sshKey = options.sshHostKey;
  if (msg.transport == "tls") {
    auto tls = DecoyCertificate(options.identities.get(), s.routeModules, s.module);
    if (!tls) return std::unexpected(tls.error());
    msg.certificate = tls->certificate;
    msg.certificateKey = tls->key;
  }
  return start;
}

}  // namespace

// One session's relay between its worker and its client, from the "session" request to the
// worker's last reply, with the budgets that the reply kinds share. It holds what the session
// gains on the way: the data channel, the simulation lease and the selected route's place.
class EngineHost::SessionRelay {
 public:
  SessionRelay(EngineHost& host, Session& s, const engineipc::Limits& limits, EngineWorker& worker,
               std::vector<std::string> digests, std::stop_source& session, int session_ended,
               Clock::time_point write_deadline);
  SessionRelay(const SessionRelay&) = delete;
  SessionRelay& operator=(const SessionRelay&) = delete;
  ~SessionRelay() { Finish(); }

  // The session's end, once, in this order: the selected route's place is given back, the data
  // channel closed, the session context ended, the client connection shut down, the client
  // reader joined and the simulation lease closed.
  void Finish();
  // The client reader's exception, once the session has finished, thrown on here.
  void RethrowReaderFailure() const {
    if (readerFailure_) std::rethrow_exception(readerFailure_);
  }

  // Sends the "session" request, with the simulation state on a plain listener, and starts the
  // client reader.
  base::Status Start(engineipc::Request start);
  // Handles the worker's replies until the worker closes the session or a reply breaks its rules.
  base::Status Run();

 private:
  using Handler = base::Status (SessionRelay::*)(const engineipc::Reply& r);
  static Handler HandlerOf(const std::string& kind);

  base::Status RelayData(const engineipc::Reply& r);
  base::Status RecordEvent(const engineipc::Reply& r);
  base::Status HandlePassive(const engineipc::Reply& r);
  base::Status GrantRoute(const engineipc::Reply& r);
  base::Status StoreSimulation(const engineipc::Reply& r);
  // "closed": the session is over, normally or with the worker's error.
  base::Status EndSession(const engineipc::Reply& r);
  // Takes the simulation lease of the session's decoy with the engine of route `engine` and
  // loads its state.
  base::Result<std::string> LoadSimulation(size_t engine);

  EngineHost& host_;
  Session& s_;
  const engineipc::Limits limits_;
  EngineWorker& worker_;
  const std::vector<std::string> digests_;
  std::stop_source& session_;
  const int sessionEnded_;
  const Clock::time_point writeDeadline_;
  const std::string transport_;
  const bool routed_;
  const int64_t inputLimit_, outputLimit_;

  // Client bytes and data-connection bytes, added to by the client reader and the relay.
  std::atomic<int64_t> input_{0};
  int64_t output_ = 0, events_ = 0, passiveRequests_ = 0, stores_ = 0;
  bool selected_;
  bool clientGone_ = false;  // the client closed its connection: nothing more is written to it
  std::optional<SimulationLease> lease_;
  PassiveChannel passive_;
  AdmissionSlot selectedModule_;
  // The replies wait without a limit of their own (the worker's end ends them), closing an
  // unused data listener when its time is up.
  const engineipc::WaitReady replyWait_;
  std::future<void> reader_;
  std::exception_ptr readerFailure_;  // written by the reader, read once it has been joined
  bool finished_ = false;
};

base::Status EngineHost::Serve(std::stop_token stop, Session& s) {
  const engineipc::Limits limits = s.module.limits.Effective();
  const auto session_time = std::chrono::seconds(limits.sessionSeconds);
  const Clock::time_point ready = s.Ready == Clock::time_point{} ? Clock::now() : s.Ready;
  const std::string key = s.routingKey.empty() ? s.module.id : s.routingKey;
  // The worker's directory is removed once the admission place is given back (it is declared
  // first): the worker has been reaped by then, and the next session need not wait for the file
  // system.
  std::string worker_dir;
  struct RemoveDirLast {
    const std::string& dir;
    ~RemoveDirLast() {
      if (!dir.empty()) RemoveWorkerDir(dir);
    }
  } remove_dir_last{worker_dir};
  auto slot = AcquireQueued(stop, key, s.IP, AdmissionClass(s.module, s.Transport), limits,
                            {ready + kLongestWait, s.Conn.get()});
  const auto write_deadline = Clock::now() + session_time;
  if (!slot) return std::unexpected(slot.error());

  std::stop_source session;
  std::stop_callback end_with_service(stop, [&session] { session.request_stop(); });
  StopFd session_ended(session.get_token());

  // A worker booted ahead for this decoy, when one waits with the same engines and limits, else
  // a copy of its origin made now; it then ends with this session as a fresh one would.
  // Otherwise a fresh one.
  std::shared_ptr<EngineWorker> worker;
  std::vector<std::string> digests;
  const std::vector<std::string> engine_files = SessionEngineFiles(s);
  const bool routing = !s.routeModules.empty();
  auto taken = ahead_->Take(key, engine_files, routing, limits);
  if (!taken) taken = ahead_->Copy(engine_files, routing, limits);
  if (taken) {
    worker = std::move(taken->worker);
    digests = std::move(taken->digests);
    worker->Adopt(Context{session.get_token(), Clock::now() + session_time});
  } else {
    auto engines = ReadSessionEngines(s);
    if (!engines) return std::unexpected(engines.error());
    auto started = StartBundle(Context{session.get_token()}, engines->engines, routing, limits);
    if (!started) return std::unexpected(started.error());
    worker = std::move(*started);
    digests = std::move(engines->digests);
  }
  worker_dir = worker->HandOverDir();
  VS_TRY(Track(worker));
  struct ReleaseWorker {
    EngineHost* host;
    const std::shared_ptr<EngineWorker>& worker;
    ~ReleaseWorker() { host->Release(worker); }
  } release_worker{this, worker};

  auto start = SessionRequest(options_, s, limits);
  if (!start) return std::unexpected(start.error());
  SessionRelay relay(*this, s, limits, *worker, std::move(digests), session, session_ended.Fd(),
                     write_deadline);
  VS_TRY(relay.Start(std::move(*start)));
  base::Status ended = relay.Run();
  relay.Finish();
  relay.RethrowReaderFailure();
  return ended;
}

namespace {
std::atomic<void (*)(std::string_view)> read_probe{nullptr};
}  // namespace

void ProbeClientBytes(std::string_view bytes) {
  if (auto probe = read_probe.load()) probe(bytes);
}

void EngineHost::SetReadProbeForTesting(void (*probe)(std::string_view bytes)) { read_probe.store(probe); }

EngineHost::SessionRelay::SessionRelay(EngineHost& host, Session& s, const engineipc::Limits& limits,
                                       EngineWorker& worker, std::vector<std::string> digests,
                                       std::stop_source& session, int session_ended, Clock::time_point write_deadline)
    : host_(host),
      s_(s),
      limits_(limits),
      worker_(worker),
      digests_(std::move(digests)),
      session_(session),
      sessionEnded_(session_ended),
      writeDeadline_(write_deadline),
      transport_(s.Transport.empty() ? "tcp" : s.Transport),
      routed_(!s.routeModules.empty()),
      inputLimit_(limits.inputKiB * 1024),
      outputLimit_(limits.outputKiB * 1024),
      selected_(!routed_),
      passive_(s.LocalAddress, s.RemoteAddress, session.get_token(), session_ended),
      replyWait_([this](int fd, short events) -> base::Status {
        for (;;) {
          auto ready = WaitFd(fd, events, -1, passive_.Expiry());
          if (!ready) return std::unexpected(ready.error());
          if (*ready == Wake::kReady) return {};
          passive_.Expire(Clock::now());
        }
      }) {}

void EngineHost::SessionRelay::Finish() {
  if (std::exchange(finished_, true)) return;
  selectedModule_.release();
  passive_.Close();
  session_.request_stop();
  shutdown(s_.Conn.get(), SHUT_RDWR);
  if (reader_.valid()) reader_.wait();
  lease_.reset();
}

base::Status EngineHost::SessionRelay::Start(engineipc::Request start) {
  if (!routed_ && s_.module.simulationVersion == 1) {
    auto state = LoadSimulation(0);
    if (!state) return std::unexpected(state.error());
    start.session->simulation = std::move(*state);
  }
  VS_TRY(worker_.Send(start));
  try {
    reader_ = base::TaskThreads::Shared().Run(
        ClientReader{worker_, s_.Conn.get(), sessionEnded_, session_, input_, inputLimit_, readerFailure_});
  } catch (const std::system_error& e) {
    return base::Fail(base::Error::Sys("start session reader", e.code().value()));
  }
  return {};
}

base::Status EngineHost::SessionRelay::Run() {
  const int64_t max_replies = outputLimit_ + limits_.maxEvents + 2;
  for (int64_t handled = 0;; ++handled) {
    if (handled >= max_replies) return base::Fail("engine frame limit reached");
    auto frame = engineipc::Read(worker_.Output(), engineipc::kMaxEnvelope, replyWait_);
    if (!frame) return base::Fail("isolated module ended unexpectedly or reached a resource limit");
    engineipc::Reply r;
    if (!base::json::Decode(*frame, r, false)) return base::Fail("invalid engine reply");
    if (r.kind == engineipc::kReplyClosed) return EndSession(r);
    const Handler handle = HandlerOf(r.kind);
    if (!handle) return base::Fail("unexpected engine reply kind");
    VS_TRY((this->*handle)(r));
  }
}

// The reply kinds that go on with the session.
EngineHost::SessionRelay::Handler EngineHost::SessionRelay::HandlerOf(const std::string& kind) {
  static constexpr struct {
    std::string_view kind;
    Handler handle;
  } kHandlers[] = {
      {engineipc::kReplyData, &SessionRelay::RelayData},
      {engineipc::kReplyEvent, &SessionRelay::RecordEvent},
      {engineipc::kReplyPassive, &SessionRelay::HandlePassive},
      {engineipc::kReplySelected, &SessionRelay::GrantRoute},
      {engineipc::kReplySimulation, &SessionRelay::StoreSimulation},
  };
  for (const auto& h : kHandlers) {
    if (kind == h.kind) return h.handle;
  }
  return nullptr;
}

base::Status EngineHost::SessionRelay::RelayData(const engineipc::Reply& r) {
  // On a TLS listener the handshake runs before a route is chosen.
  if (!selected_ && transport_ != "tls") return base::Fail("shared engine sent data before selection");
  if (r.data.empty() || r.data.size() > engineipc::kMaxDataChunk ||
      output_ + static_cast<int64_t>(r.data.size()) > outputLimit_) {
    return base::Fail("engine response limit reached");
  }
  output_ += static_cast<int64_t>(r.data.size());
  // Once the client has gone its worker still finishes what the client sent; what it answers is dropped.
  if (clientGone_) return {};
  return WriteClient(s_.Conn.get(), r.data, sessionEnded_, writeDeadline_, clientGone_);
}

base::Status EngineHost::SessionRelay::RecordEvent(const engineipc::Reply& r) {
  if (!selected_) return base::Fail("shared engine emitted an unattributed event");
  if (!r.event || events_ >= limits_.maxEvents) return base::Fail("engine event limit reached");
  VS_TRY(engineipc::ValidateEvent(*r.event));
  ++events_;
  s_.Emit(r.event->kind, r.event->summary, r.event->evidence, r.event->severity, r.event->detection);
  return {};
}

base::Status EngineHost::SessionRelay::EndSession(const engineipc::Reply& r) {
  if (!r.end) {
    if (!r.error.empty()) return base::Fail("module session: " + std::string(base::FirstChars(r.error, 512)));
    return {};
  }
  // A routing or TLS outcome, which the host records as the session's last event.
  const std::string& reason = r.end->reason;
  if (!r.error.empty() || (selected_ && reason != engineipc::kEndTLSHandshake) ||
      (reason == engineipc::kEndTLSHandshake && transport_ != "tls") || events_ >= limits_.maxEvents) {
    return base::Fail("invalid transport observation");
  }
  const bool http =
      routed_ && s_.routeModules[0].routing && s_.routeModules[0].routing->mode == engineipc::kRoutingHTTP;
  auto e = r.end->Event(http);
  if (!e) return std::unexpected(e.error());
  if (reason != engineipc::kEndIdle) s_.Emit(e->kind, e->summary, e->evidence, e->severity, e->detection);
  return {};
}

base::Status EngineHost::SessionRelay::HandlePassive(const engineipc::Reply& r) {
  if (!selected_ || !s_.module.passiveData || transport_ != "tcp" || !r.passive ||
      passiveRequests_ >= kMaxPassiveRequests) {
    return base::Fail("unauthorized passive channel");
  }
  ++passiveRequests_;
  sdk::Output request;
  request.passive = *r.passive;
  VS_TRY(engineipc::ValidateOutput(request));
  output_ += static_cast<int64_t>(r.passive->data.size());
  if (output_ > outputLimit_) return base::Fail("passive output limit");
  engineipc::Request result;
  result.kind = engineipc::kRequestPassiveResult;
  result.passive = passive_.Handle(r.passive->action, r.passive->data);
  if (input_.fetch_add(result.passive->bytes) + result.passive->bytes > inputLimit_) {
    return base::Fail("passive input limit");
  }
  return worker_.SendWithin(kGrantLimit, result);
}

base::Status EngineHost::SessionRelay::GrantRoute(const engineipc::Reply& r) {
  if (selected_ || r.route < 0 || r.route >= static_cast<int64_t>(s_.routeModules.size())) {
    return base::Fail("invalid shared route selection");
  }
  const size_t index = static_cast<size_t>(r.route);
  const Module chosen = s_.routeModules[index];
  if (!s_.selectRoute || !s_.selectRoute(chosen.id)) return base::Fail("selected decoy is no longer enabled");
  auto reserved = host_.ReserveSelectedModule(chosen.id, limits_);
  if (!reserved) return std::unexpected(reserved.error());
  selectedModule_ = std::move(*reserved);
  s_.module = chosen;
  s_.EmitServiceEvent("connection", "Connected to " + chosen.name, "", "low");
  engineipc::Request admit;
  admit.kind = engineipc::kRequestAdmit;
  admit.route = r.route;
  if (chosen.simulationVersion == 1) {
    auto state = LoadSimulation(index);
    if (!state) return std::unexpected(state.error());
    admit.simulation = std::move(*state);
  }
  VS_TRY(worker_.SendWithin(kGrantLimit, admit));
  selected_ = true;
  return {};
}

base::Status EngineHost::SessionRelay::StoreSimulation(const engineipc::Reply& r) {
  if (!selected_ || !lease_ || stores_ >= kMaxSimulationStores || r.data.empty()) {
    return base::Fail("unauthorized simulation state");
  }
  ++stores_;
  return lease_->Store(r.data);
}

base::Result<std::string> EngineHost::SessionRelay::LoadSimulation(size_t engine) {
  // Another session of this client on this decoy may hold the state the whole wait (a scanner's
  // connections at once): this one is answered all the same, from the state as it is, and keeps
  // nothing of its own.
  auto taken = host_.simulation_.AcquireOrRead(session_.get_token(), SimulationKey(s_, digests_[engine]));
  if (!taken) return std::unexpected(taken.error());
  lease_ = std::move(*taken);
  return lease_->Load();
}

}  // namespace core
