// The decoys of the service: applying a configuration, bringing the listeners in line with it,
// and the road of each contact from the listener to the event queue.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"
#include "core/config/helpers.h"
#include "core/config/packages.h"
#include "core/config/validate.h"
#include "core/enginehost/identity.h"
#include "core/ipc/ipc.h"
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

// A module's endpoints that a plain listener serves: all of them without routing; with routing
// the ones that are neither TCP nor TLS (those share a listener).
std::vector<Endpoint> PlainEndpoints(const Module& m) {
  if (!m.routing) return m.endpoints;
  std::vector<Endpoint> out;
  for (const Endpoint& e : m.endpoints) {
    if (e.transport != "tcp" && e.transport != "tls") out.push_back(e);
  }
  return out;
}

bool NetworkPresent(const Config& c) { return AssessNetwork(Networks(), c).allowed; }

}  // namespace

void Service::Reconcile(core::Config cfg) {
  NormalizeEngines(cfg);
  if (ctx_.stop_requested()) return;
  const NetworkGuard guard = AssessNetwork(Networks(), cfg);
  const bool allowed = guard.allowed;
  for (Module& m : cfg.modules) {
    if (m.engine == "wasm" && m.engineFile.empty()) m.engineFile = BundledEnginePath(store_.Dir(), m);
  }
  std::unique_lock lock(mu_);
  const core::Config previous = config_;
  config_ = cfg;
  conflictTable conflicts;
  StopObsoleteShared(allowed, cfg, previous);

  // Plain instances stay while their decoy keeps its endpoints and may run.
  for (auto it = instances_.begin(); it != instances_.end();) {
    if (it->second->Routes()) {
      ++it;
      continue;
    }
    const Module* m = nullptr;
    for (const Module& candidate : cfg.modules) {
      if (candidate.id == it->first) m = &candidate;
    }
    const bool keep = m && m->enabled && PlainEndpoints(*it->second->GetModule()) == PlainEndpoints(*m) &&
                      cfg.bindAddress == previous.bindAddress && cfg.bindInterface == previous.bindInterface &&
                      cfg.networkFingerprint == previous.networkFingerprint && cfg.onboarded && allowed;
    if (keep) {
      it->second->SetModule(*m);
      ++it;
    } else {
      it->second->Stop();
      it = instances_.erase(it);
    }
  }

  status_.clear();
  details_.clear();
  plain_failures_.clear();
  for (const Module& m : cfg.modules) {
    std::string& status = status_[m.id];
    std::string& detail = details_[m.id];
    status = "disabled";
    detail.clear();
    if (!m.enabled) {
      detail = m.autoDisabledReason;
      continue;
    }
    if (!cfg.onboarded) {
      status = "paused";
      detail = "Complete setup to start monitoring";
      continue;
    }
    if (!allowed) {
      status = "paused";
      detail = guard.title;
      continue;
    }
    if (auto it = instances_.find(m.id); it != instances_.end()) {
      status = it->second->failures.empty() ? "running" : "limited";
      detail = base::Join(it->second->failures, "; ");
      continue;
    }
    const std::vector<Endpoint> plain = PlainEndpoints(m);
    // A routed decoy with only TCP and TLS endpoints is served by shared listeners alone, which
    // set its status.
    if (m.routing && plain.empty()) continue;
    auto instance = std::make_shared<Instance>(m);
    if (m.engine == "wasm") {
      base::Status valid = base::Fail("engine file is missing");
      if (!m.engineFile.empty()) {
        valid = VerifyPreservedEngine(store_.Dir(), m.engineFile);
        if (valid) valid = host_->ValidateLimits(m.engineFile, m.limits);
      }
      if (!valid) {
        log_.Record("engine.unavailable");
        status = "needs-attention";
        detail = "Engine unavailable: " + valid.error().Message();
        continue;
      }
    }
    bool opened = false;
    for (const Endpoint& e : plain) {
      const std::string address = ListenerAddress(cfg.bindAddress, e.port);
      const bool udp = e.transport == "udp";
      auto listener = udp ? ListenUDP(address, store_.Dir()) : ListenTCP(address, store_.Dir());
      if (!listener) {
        log_.Record("listener.failed", {.port = e.port});
        RecordExternalConflict(&conflicts, e.transport, e.port, listener.error(), cfg, m);
        instance->failures.push_back(fmt::format("Port {}: {}", e.port, FriendlyBind(listener.error())));
        continue;
      }
      opened = true;
      std::weak_ptr<Instance> weak = instance;
      const std::string transport = e.transport;
      Instance* raw = instance.get();
      if (udp) {
        instance->AddListener(std::move(*listener), [this, raw](int fd) { ServeUdp(*raw, fd); });
      } else {
        instance->AddListener(std::move(*listener),
                              [this, weak, transport](int fd) { AcceptTransport(weak, fd, transport); });
      }
    }
    detail = base::Join(instance->failures, "; ");
    if (opened) {
      status = instance->failures.empty() ? "running" : "limited";
      instances_[m.id] = std::move(instance);
    } else {
      status = "needs-attention";
      if (m.routing) plain_failures_[m.id] = instance->failures;
    }
  }
  ReconcileShared(allowed, &conflicts, cfg);
  DisableConflictingDecoys(conflicts, allowed, cfg);
}

base::Status Service::Apply(bool setup, core::Config next) {
  std::lock_guard change(change_);
  NormalizeEngines(next);
  VS_TRY(ValidateConfig(next));
  if (next.alertThreshold != "info" && next.alertThreshold != "low" && next.alertThreshold != "high") {
    next.alertThreshold = "medium";
  }
  if (next.remoteManagement.enabled) {
    Account account;
    if (!store_.Get("account", account) || account.hash.empty()) {
      return base::Fail("create a remote access account before enabling remote management");
    }
  }
  const core::Config current = Config();
  if (setup && current.onboarded) return base::Fail("setup has already been completed");
  if (next.revision != current.revision) return base::Fail("settings changed elsewhere; reload before saving");

  for (Module& m : next.modules) {
    m.autoDisabledReason.clear();
    const Module* stored = nullptr;
    for (const Module& s : current.modules) {
      if (s.id == m.id) stored = &s;
    }
    if (stored) {
      if (!m.enabled) m.autoDisabledReason = stored->autoDisabledReason;
      m.engineFile = stored->engineFile;
      m.engine = stored->engine;
      m.engineRef = stored->engineRef;
      m.version = stored->version;
    } else {
      if (!IsBuiltinEngine(m.engineRef) ||
          (!m.engineFile.empty() && m.engineFile != BundledEnginePath(store_.Dir(), m))) {
        return base::Fail("downloadable engines must be installed through the verified catalog");
      }
      m.engineFile.clear();
      m.publisher = "Local profile";
      m.version = "1.0.0";
    }
  }

  for (Notification& n : next.notifications) {
    for (const Notification& s : current.notifications) {
      if (s.id != n.id) continue;
      if (n.url == kSecretMask) n.url = s.url;
      if (n.token == kSecretMask) n.token = s.token;
      if (n.password == kSecretMask) n.password = s.password;
      if (n.userKey == kSecretMask && n.kind == s.kind) n.userKey = s.userKey;
    }
  }
  for (const Notification& n : next.notifications) {
    if (n.kind == "pushover") VS_TRY(ValidatePushover(false, n));
  }
  VS_TRY(ValidateNetworkApproval(Networks(), next, current));

  for (const Module& m : next.modules) {
    const Module* stored = nullptr;
    for (const Module& s : current.modules) {
      if (s.id == m.id) stored = &s;
    }
    if (stored && stored->limits.Effective() == m.limits.Effective()) continue;
    const std::string engine = m.engineFile.empty() ? BundledEnginePath(store_.Dir(), m) : m.engineFile;
    if (base::Status valid = host_->ValidateLimits(engine, m.limits); !valid) {
      return base::Fail(valid.error().Wrap(m.name + ": resource settings could not be validated"));
    }
  }

  next.revision += 1;
  (void)store_.Set("previous-config", current);
  StoreSettings settings(store_);
  VS_TRY(RememberOverrides(settings, next));
  VS_TRY(SaveSharingConfig(setup, next));
  Reconcile(next);
  log_.Record("config.applied", {.count = static_cast<int64_t>(next.modules.size())});
  Broadcast("config");
  return {};
}

base::Status Service::SaveSharingConfig(bool setup, const core::Config& next) {
  std::lock_guard lock(store_.Mu());
  auto tx = store_.DB().Begin();
  if (!tx) return std::unexpected(tx.error());
  VS_TRY(SetSetting(*tx, "config", next));
  if (setup && !GetSettingText(*tx, "onboarding")) {
    base::json::Value onboarding = base::json::Value::object();
    onboarding["state"] = "pending";
    onboarding["created"] = Now().Format();
    VS_TRY(SetSettingText(*tx, "onboarding", base::json::Write(onboarding)));
  }
  return tx->Commit();
}

void Service::AcceptTransport(std::weak_ptr<Instance> weak, int listener, std::string transport) {
  for (;;) {
    auto instance = weak.lock();
    if (!instance || !instance->WaitReadable(listener)) return;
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
    core::Config c = Config();
    // The address accept reports, which stays known when the client has already gone.
    const std::string remote = SocketAddress(peer);
    const std::string source = HostOf(remote);
    if (!c.onboarded || !NetworkPresent(c) || !Allowed(source, c) || !instance->Track(conn.get())) continue;
    if (!TakeSessionSlot()) {
      instance->Untrack(conn.get());
      dropped_.fetch_add(1);
      continue;
    }
    Module m = *instance->GetModule();
    auto routes = instance->Routes();
    if (routes) m.limits = routes->modules.front().limits;
    if (m.engineFile.empty()) m.engineFile = BundledEnginePath(store_.Dir(), m);
    std::thread(&Service::SessionTask, this, instance, std::move(routes), std::move(conn), std::move(m), source,
                remote, std::move(c), transport)
        .detach();
  }
}

bool Service::TakeSessionSlot() {
  std::lock_guard lock(sessions_mu_);
  if (active_sessions_ >= 64) return false;
  ++active_sessions_;
  return true;
}

void Service::SessionTask(std::shared_ptr<Instance> instance, std::shared_ptr<const routeGeneration> routes,
                          base::Fd conn, Module m, std::string source, std::string remote, core::Config c,
                          std::string transport) {
  const int fd = conn.get();
  Session s;
  struct Done {
    Service* svc;
    Instance* inst;
    int fd;
    ~Done() {
      // Untracked before the connection closes, so that a stop never touches a reused number.
      inst->Untrack(fd);
      std::lock_guard lock(svc->sessions_mu_);
      --svc->active_sessions_;
      svc->sessions_cv_.notify_all();
    }
  } done{this, instance.get(), fd};
  const auto limits = m.limits.Effective();
  const timeval deadline{limits.sessionSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline);
  s.NetworkID = InventoryNetwork(c);
  s.Transport = transport;
  s.LocalAddress = LocalAddress(fd);
  s.RemoteAddress = remote;
  s.Conn = std::move(conn);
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
    s.selectRoute = [inst = instance.get(), fd](const std::string& id) { return inst->SelectModule(fd, id); };
  } else {
    s.Emit("connection", "Connected to " + s.module.name, "", "low");
  }
  if (auto served = host_->Serve(ctx_.get_token(), s); !served) {
    s.Emit("protocol-error",
           s.module.id == "@routing" ? "The shared decoy session ended before routing completed"
                                     : "The isolated decoy ended this session",
           served.error().Message(), "info");
  }
}

void Service::ServeUdp(Instance& instance, int socket) {
  std::string buffer(8192, '\0');
  for (;;) {
    if (!instance.WaitReadable(socket)) return;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = -1;
    if (!instance.WhileOpen([&] {
          n = ::recvfrom(socket, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&from), &from_len);
        })) {
      return;
    }
    if (n < 0) continue;
    const std::string payload = buffer.substr(0, std::min<size_t>(static_cast<size_t>(n), buffer.size()));
    const core::Config c = Config();
    const std::string sender = HostOf(SocketAddress(from));
    if (!c.onboarded || !NetworkPresent(c) || !Allowed(sender, c)) continue;
    Module m = *instance.GetModule();
    if (m.engineFile.empty()) m.engineFile = BundledEnginePath(store_.Dir(), m);
    const std::string network = InventoryNetwork(c);
    if (!traffic_.AdmitUdp(m.id, sender, Now())) {
      dropped_.fetch_add(1);
      continue;
    }
    m.persona = DecoyPersona(identities_.get(), m);
    const std::string local = LocalAddress(socket);
    auto out = host_->Datagram(ctx_.get_token(), payload, sender, m, local);
    if (!out) continue;
    const std::string& reply = out->data;
    if (!payload.empty() && !reply.empty() && reply.size() <= 1200 && reply.size() <= 4 * payload.size()) {
      instance.WhileOpen([&] {
        (void)::sendto(socket, reply.data(), reply.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), from_len);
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
      e.destination = local;
      e.moduleId = m.id;
      e.kind = ev.kind;
      e.summary = ev.summary;
      e.evidence = ev.evidence;
      e.severity = ev.severity;
      Emit(std::move(e));
    }
  }
}

}  // namespace core
