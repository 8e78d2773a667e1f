// The decoy road: the road of each contact from a decoy listener to the event queue. A TCP
// connection is accepted, passed through the gate and given its session record; the intake holds
// it until its first bytes (where the engine waits for the client) and a session slot, and its
// session task hands it to the engine host, which queues it for a worker.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/file.h"
#include "base/net.h"
#include "base/strings.h"
#include "core/config/catalog.h"
#include "core/config/helpers.h"
#include "core/enginehost/identity.h"
#include "core/modules/bundled.h"
#include "core/network/network.h"
#include "core/service/service.h"

namespace core {
namespace {

using namespace std::chrono_literals;

std::string SocketAddress(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    const std::string h = host;
    // IPv4-mapped addresses count as IPv4.
    if (h.starts_with("::ffff:") && h.find('.') != std::string::npos) return h.substr(7) + ":" + std::to_string(ntohs(a->sin6_port));
    return "[" + h + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

std::string LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SocketAddress(ss);
}

// The host part of "host:port" or "[host]:port".
std::string HostOf(const std::string& address) {
  if (address.starts_with("[")) return address.substr(1, address.find(']') - 1);
  return address.substr(0, address.rfind(':'));
}

bool NetworkPresent(const Config& c) { return AssessNetwork(Networks(), c).allowed; }

// Whether the address is one of this computer's own.
bool OwnAddress(const std::string& ip) {
  return std::ranges::any_of(Networks(), [&](const Network& n) { return n.address == ip; });
}

// Whether a connection waits for the client's first bytes before its session starts: on TLS,
// where the client opens the handshake; on plain TCP when the engine says nothing until the
// client has spoken; and on a shared port unless silence would choose a fallback decoy that
// greets first.
bool WaitsForFirstBytes(const Module& m, const routeGeneration* routes, const std::string& transport) {
  if (transport == "tls") return true;
  if (!transport.empty() && transport != "tcp") return false;
  if (!routes) return WaitsForClient(m);
  for (const Module& r : routes->modules) {
    if (r.routing && r.routing->mode == engineipc::kRoutingPrefix && r.routing->fallback) return WaitsForClient(r);
  }
  return true;
}

}  // namespace

void Service::AddAcceptTask(const std::shared_ptr<Instance>& instance, base::Fd listener, std::string transport) {
  std::weak_ptr<Instance> weak = instance;
  instance->AddListener(std::move(listener), [this, weak, transport = std::move(transport)](int fd) {
    AcceptTransport(weak, fd, transport);
  });
}

void Service::AcceptTransport(std::weak_ptr<Instance> weak, int listener, std::string transport) {
  for (;;) {
    auto instance = weak.lock();
    // While the intake is full, further connections wait in the listener's backlog.
    if (!instance || !intake_->WaitForRoom(*instance) || !instance->WaitReadable(listener)) return;
    base::Fd conn;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    if (!instance->WhileOpen([&] {
          conn.reset(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC));
        })) {
      return;
    }
    if (!conn) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) std::this_thread::sleep_for(100ms);
      continue;
    }
    try {
      TakeConnection(std::move(instance), std::move(conn), peer, transport);
    } catch (...) {
      // The connection went with the exception, untracked and closed; the listener goes on.
      TaskFailed("decoy accept", base::ExceptionText(std::current_exception()));
    }
  }
}

void Service::TakeConnection(std::shared_ptr<Instance> instance, base::Fd conn, const sockaddr_storage& peer,
                             const std::string& transport) {
  const auto accepted = std::chrono::steady_clock::now();
  // From here on the pending session owns the connection: every way out untracks and closes it.
  PendingSession p;
  p.session = std::make_unique<Session>();
  p.session->Conn = std::move(conn);
  p.instance = instance;
  const int fd = p.session->Conn.get();
  std::shared_ptr<const core::Config> c = Config();
  // The address accept reports, which stays known when the client has already gone.
  const std::string remote = SocketAddress(peer);
  const std::string source = HostOf(remote);
  if (!c->onboarded || !NetworkPresent(*c) || !Allowed(source, *c) || !instance->Track(fd)) return;
  const std::string identity = SourceIdentity(source);
  // A connection its source's ledger refuses is refused before a session is made for it: its
  // device may come back as fast as it is refused, and then the refusals cost no more than their
  // count.
  if (intake_->RefusedAtAccept(identity, source)) {
    (void)host_->RefuseWaiting(true);
    return;
  }
  Module m = *instance->GetModule();
  auto routes = instance->Routes();
  if (routes) m.limits = routes->modules.front().limits;
  m.engineFile = ProfileEngineFile(store_.Dir(), m);
  p.waitForBytes = WaitsForFirstBytes(m, routes.get(), transport);
  p.silentUntil = accepted + kClientSilence;
  PrepareSession(*p.session, *instance, routes.get(), std::move(m), source, remote, *c, transport);
  p.session->Ready = accepted;
  p.source = identity;
  p.address = source;
  p.routes = std::move(routes);
  intake_->TakeSessionSlot(std::move(p));
}

void Service::PrepareSession(Session& s, Instance& instance, const routeGeneration* routes, Module m,
                             const std::string& source, const std::string& remote, const core::Config& c,
                             const std::string& transport) {
  const int fd = s.Conn.get();
  s.NetworkID = InventoryNetwork(c);
  const ObservedIdentity seen = discovery_->Identity(source);
  s.SourceMAC = seen.mac;
  s.DeviceName = seen.name;
  s.Transport = transport;
  s.LocalAddress = LocalAddress(fd);
  s.RemoteAddress = remote;
  s.module = std::move(m);
  s.ID = ID();
  s.IP = source;
  s.RawEvidence = c.rawEvidence;
  s.emit = [this](const Session& session, const std::string& kind, const std::string& summary,
                  const std::string& evidence, const std::string& severity, const std::string& detection) {
    Event e;
    e.at = Now();
    e.networkId = session.NetworkID;
    e.sourceMac = session.SourceMAC;
    e.deviceName = session.DeviceName;
    e.detection = detection;
    if (session.RawEvidence) e.Raw = evidence;
    e.sessionId = session.ID;
    e.sourceIp = session.IP;
    e.destination = session.LocalAddress;
    e.moduleId = session.module.id;
    e.kind = kind;
    e.summary = summary;
    e.evidence = evidence;
    e.severity = severity;
    Emit(std::move(e));
  };
  if (routes) {
    // The engine host reports the connection once the worker has chosen the decoy.
    s.routeModules = routes->modules;
    s.blockedRoutes = routes->blocked;
    s.routingKey = routes->key;
    s.selectRoute = [inst = &instance, fd](const std::string& id) { return inst->SelectModule(fd, id); };
  } else {
    // Recorded at once, also for a client that never speaks.
    s.EmitServiceEvent("connection", "Connected to " + s.module.name, "", "low");
  }
}

void Service::SessionTask(PendingSession p) {
  // Its connection is untracked and closed as p ends, and the intake gives its slot back, on
  // every way out; a failure inside is contained here, counted and reported.
  try {
    Session& s = *p.session;
    const timeval deadline{s.module.limits.Effective().sessionSeconds, 0};
    ::setsockopt(s.Conn.get(), SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline);
    // The SSH front answers a shell line in several small packets (the output, the prompt, the
    // window); held back for the client's delayed acknowledgements, every line would take 40 ms
    // more than the server it plays takes, which sends them at once.
    if (s.Transport == "ssh") (void)base::SetNoDelay(s.Conn.get());
    if (auto served = host_->Serve(ctx_.get_token(), s); !served) RecordSessionEnd(s, served.error());
  } catch (...) {
    TaskFailed("decoy session", base::ExceptionText(std::current_exception()));
  }
}

void Service::TaskFailed(std::string_view task, std::string_view what) {
  dropped_.fetch_add(1);
  log_.Record("decoy.task_failed");
  // The diagnostics log takes no free text: the failure's own words go to the service's log.
  fmt::print(stderr, "{}: internal failure: {}\n", task, base::FirstChars(what, 512));
  std::fflush(stderr);
}

void Service::RefuseSession(PendingSession& p, bool source_full) {
  RecordSessionEnd(*p.session, host_->RefuseWaiting(source_full));
}

void Service::RecordSessionEnd(Session& s, const base::Error& why) {
  s.EmitServiceEvent("protocol-error",
                     s.module.id == "@routing" ? "The shared decoy session ended before routing completed"
                                               : "The isolated decoy ended this session",
                     why.Message(), "info");
}

void Service::ServeUdp(Instance& instance, int socket, int answer) {
  const bool group = socket != answer;
  // The events name where each datagram was sent: the group's address for a search of the group.
  (void)base::ReceiveDestinations(socket);
  std::string buffer(8192, '\0');
  for (;;) {
    // A failure while one datagram is handled (no memory for its copy, its call or its events)
    // lets that datagram go; the decoy goes on receiving.
    try {
      if (!instance.WaitReadable(socket)) return;
      std::optional<base::ReceivedDatagram> datagram;
      if (!instance.WhileOpen([&] {
            if (auto got = base::ReceiveDatagram(socket, buffer, MSG_DONTWAIT)) datagram = std::move(*got);
          })) {
        return;
      }
      if (!datagram) continue;
      const std::string payload = buffer.substr(0, std::min(datagram->size, buffer.size()));
      const std::shared_ptr<const core::Config> c = Config();
      const std::string sender = HostOf(SocketAddress(datagram->from.storage));
      if (!c->onboarded || !NetworkPresent(*c) || !Allowed(sender, *c)) continue;
      // This computer's own searches of its network (the passive discovery's among them) come back
      // to it through the group: they are no contact with the decoy.
      if (group && OwnAddress(sender)) continue;
      Module m = *instance.GetModule();
      m.engineFile = ProfileEngineFile(store_.Dir(), m);
      const std::string network = InventoryNetwork(*c);
      if (!traffic_.AdmitUdp(m.id, sender, Now())) {
        dropped_.fetch_add(1);
        continue;
      }
      m.persona = DecoyPersona(identities_.get(), m);
      const std::string local = LocalAddress(answer);
      auto out = host_->Datagram(ctx_.get_token(), payload, sender, m, local);
      if (!out) continue;
      const std::string& reply = out->data;
      if (!payload.empty() && !reply.empty() && reply.size() <= 1200 && reply.size() <= 4 * payload.size()) {
        instance.WhileOpen([&] {
          (void)::sendto(answer, reply.data(), reply.size(), MSG_DONTWAIT, datagram->from.get(), datagram->from.len);
        });
      }
      const std::string id = ID();
      for (const sdk::Event& ev : out->events) {
        const std::string key =
            network + "/" + m.id + "/" + SourceIdentity(sender) + "/" + ev.kind + "/" + ev.detection;
        if (!traffic_.RecordUdp(key, Now())) continue;
        Event e;
        e.networkId = network;
        e.detection = ev.detection;
        e.sessionId = id;
        e.sourceIp = sender;
        e.destination = datagram->destination.String();
        e.moduleId = m.id;
        e.kind = ev.kind;
        e.summary = ev.summary;
        e.evidence = ev.evidence;
        e.severity = ev.severity;
        Emit(std::move(e));
      }
    } catch (...) {
      TaskFailed("decoy datagram", base::ExceptionText(std::current_exception()));
    }
  }
}

}  // namespace core
