#include "moduleworker/session.h"

#include <thread>

#include "engineipc/validate.h"
#include "moduleworker/routing_front.h"
#include "moduleworker/ssh_front.h"
#include "moduleworker/stream.h"
#include "moduleworker/tls_front.h"

namespace moduleworker {
namespace {

constexpr int kMaxEngineCalls = 128;
constexpr size_t kReadBuffer = 8192;

struct Interaction {
  const Context& session;
  Emitter& out;
  StreamConn& stream;
  Conn& conn;
  EngineCall& call;
  const engineipc::Profile& profile;
  const engineipc::Session& s;
  bool passive_allowed;
  sdk::RawJSON simulation;
};

SessionResult Interact(Interaction& x) {
  std::string buffer(kReadBuffer, '\0');
  std::string kind = sdk::kCallConnect;
  sdk::RawJSON state;
  std::optional<sdk::PassiveResult> passive;
  for (int calls = 0;; ++calls) {
    if (calls == kMaxEngineCalls) return Failed(base::Error("module interaction limit reached"));
    sdk::Input in;
    if (kind == sdk::kCallData) {
      auto r = x.conn.Read(buffer.data(), buffer.size());
      if (!r) return Failed(std::move(r).error());
      in.data = sdk::Bytes(std::string_view(buffer.data(), *r));
    }
    in.abi = sdk::kABIVersion;
    in.kind = kind;
    in.state = state;
    if (kind == sdk::kCallPassiveResult) in.passive = passive;
    in.persona = x.profile.persona;
    in.files = x.profile.files;
    in.commands = x.profile.commands;
    in.endpoints = x.profile.endpoints;
    in.simulationVersion = x.profile.simulationVersion;
    in.simulation = x.simulation;
    in.localAddress = x.s.localAddress;

    CallResult result = x.call(in);
    if (result.error) return Failed(std::move(*result.error));
    sdk::Output& o = result.output;

    if (o.passive && !x.passive_allowed) return Failed(base::Error("passive data capability was not granted"));
    if (!o.simulation.empty()) {
      if (x.profile.simulationVersion != 1) return Failed(base::Error("simulation capability was not granted"));
      if (auto v = engineipc::ValidateSimulation(o.simulation); !v) return Failed(v.error());
      x.simulation = o.simulation;
      engineipc::Reply reply;
      reply.kind = engineipc::kReplySimulation;
      reply.data = sdk::Bytes(std::string(o.simulation));
      if (auto s = x.out.Send(reply); !s) return Failed(s.error());
    }
    for (const sdk::Event& e : o.events) {
      if (auto s = x.out.Emit(e); !s) return Failed(s.error());
    }
    if (!o.data.empty()) {
      if (auto s = x.conn.Write(o.data); !s) return Failed(s.error());
    }
    for (const sdk::Frame& f : o.frames) {
      if (f.delayMs > 0) {
        std::this_thread::sleep_until(std::min(Clock::now() + std::chrono::milliseconds(f.delayMs), x.session.deadline));
        if (x.session.Done()) return Failed(ContextError(x.session));
      }
      if (auto s = x.conn.Write(f.data); !s) return Failed(s.error());
    }
    if (o.close) return {};
    state = std::move(o.state);
    if (o.passive) {
      engineipc::Reply reply;
      reply.kind = engineipc::kReplyPassive;
      reply.passive = o.passive;
      if (auto s = x.out.Send(reply); !s) return Failed(s.error());
      auto r = x.stream.WaitPassive();
      if (!r) return Failed(std::move(r).error());
      passive = std::move(*r);
      kind = sdk::kCallPassiveResult;
    } else {
      kind = sdk::kCallData;
    }
  }
}

}  // namespace

base::Status RouteEngines::BuildAll() {
  for (std::string& bytes : artifacts_) {
    auto engine = NewWorkerCall(session_, std::move(bytes), limits_);
    if (!engine) return std::unexpected(engine.error());
    built_.push_back(std::move(*engine));
  }
  std::vector<std::string>().swap(artifacts_);
  return {};
}

uint64_t RouteEngines::ReleaseZeroPages() {
  uint64_t released = 0;
  for (const auto& engine : built_) released += engine->ReleaseZeroPages();
  if (engine_) released += engine_->ReleaseZeroPages();
  return released;
}

base::Result<EngineCall*> RouteEngines::Build(size_t i) {
  if (used_ || i >= count_) return base::Fail("invalid selected engine");
  used_ = true;
  if (!built_.empty()) {
    engine_ = std::move(built_[i]);
    built_.clear();
    return engine_.get();
  }
  std::string bytes = std::move(artifacts_[i]);
  std::vector<std::string>().swap(artifacts_);
  auto engine = NewWorkerCall(session_, std::move(bytes), limits_);
  if (!engine) return std::unexpected(engine.error());
  engine_ = std::move(*engine);
  return engine_.get();
}

SessionResult ServeWithRoutes(const Context& session, int input, Emitter& out, EngineCall* call, RouteEngines* routes,
                              const engineipc::Session& s) {
  if (routes) {
    std::vector<engineipc::Route> joined = s.routes;
    joined.insert(joined.end(), s.blockedRoutes.begin(), s.blockedRoutes.end());
    if (auto v = engineipc::ValidateRoutes(joined); !v) return Failed(v.error());
    if (s.transport != "tcp" && s.transport != "tls") return Failed(base::Error("shared routing requires TCP or TLS"));
  }
  if (s.sshKey.size() > engineipc::kMaxTransportIdentity || s.certificate.size() > engineipc::kMaxTransportIdentity ||
      s.certificateKey.size() > engineipc::kMaxTransportIdentity) {
    return Failed(base::Error("transport identity exceeds limit"));
  }
  auto started = StreamConn::Start(session, input, out, s);
  if (!started) return Failed(started.error());
  std::unique_ptr<StreamConn> stream = std::move(*started);

  // Declared after the stream, so that each goes before what it reads from.
  std::unique_ptr<TLSConn> tls;
  std::unique_ptr<BufferedRouteConn> buffered;
  Conn* conn = stream.get();
  if (s.transport == "tls") {
    auto t = ServeTls(*stream, s.certificate, s.certificateKey);
    if (!t) return std::unexpected(std::move(t).error());
    tls = std::move(*t);
    conn = tls.get();
  } else if (s.transport == "ssh") {
    return ServeSsh(*stream, *call, out, s);
  } else if (s.transport != "tcp") {
    return Failed(base::Error("unsupported transport"));
  }

  const engineipc::Profile* profile = &s.profile;
  sdk::RawJSON simulation = s.simulation;
  if (routes) {
    auto selection = SelectRoute(*conn, s.routes, s.blockedRoutes);
    if (!selection) return std::unexpected(std::move(selection).error());
    engineipc::Reply selected;
    selected.kind = engineipc::kReplySelected;
    selected.route = static_cast<int64_t>(selection->index);
    if (auto r = out.Send(selected); !r) return Failed(r.error());
    auto admit = RouteAdmission(*stream, selection->index);
    if (!admit) return Failed(admit.error());
    profile = &s.routes[selection->index].profile;
    simulation = admit->simulation;
    auto built = routes->Build(selection->index);
    if (!built) return Failed(built.error());
    call = *built;
    buffered = std::move(selection->conn);
    conn = buffered.get();
  }
  if (profile->simulationVersion > 1 || (profile->simulationVersion == 0 && !simulation.empty())) {
    return Failed(base::Error("unsupported simulation capability"));
  }
  if (auto v = engineipc::ValidateSimulation(simulation); !v) return Failed(v.error());

  Interaction x{session, out, *stream, *conn, *call, *profile, s,
                profile->passiveData && s.transport == "tcp" && routes == nullptr, std::move(simulation)};
  return Interact(x);
}

}  // namespace moduleworker
