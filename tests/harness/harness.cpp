// vs-engine-harness: plays the service's side of the engine worker, so that real protocol
// clients can reach a decoy engine before the engine host exists. It listens on a loopback port
// and, for each TCP connection (or UDP datagram), starts vellastone-engine-worker with an empty
// environment and a fresh private working directory, boots it with the engine, relays the
// client's bytes both ways and prints what the worker reports as JSON lines on standard output.
//
// Usage:
//   vs-engine-harness -engine FILE [flags]
//
//   -engine FILE      the engine module (.wasm); required
//   -listen ADDR      loopback address and port to listen on (default 127.0.0.1:0, a free port)
//   -udp              serve UDP: one worker and one "datagram" call per datagram, whose output
//                     data is sent back as the reply datagram
//   -transport NAME   the session's transport: tcp (default), tls or ssh
//   -cert FILE        PEM certificate of the decoy (tls)
//   -key FILE         PEM private key of that certificate (tls)
//   -ssh-key FILE     PEM private host key (ssh)
//   -persona JSON     the persona as a JSON object of strings, e.g. '{"hostname":"redis"}'
//   -profile FILE     a JSON file holding the whole profile (persona, files, commands,
//                     endpoints, passiveData, simulationVersion); -persona members win
//   -limits JSON      engine limits as JSON, e.g. '{"callTimeoutMs":200}'; zero fields take
//                     their defaults
//   -worker PATH      the worker program (default: vellastone-engine-worker beside this program)
//   -sessions N       exit after N sessions (default 0: serve until killed)
//   -idle-seconds N   client silence after which the worker is told "eof" (default 10); with
//                     passive data the session then ends, as it does at the client's end
//
// Output, one JSON object per line, flushed at once; sessions are numbered from 1:
//   {"listening":"127.0.0.1:PORT","transport":"tcp"}    first, once the port is open
//   {"session":N,"remote":"HOST:PORT"}                   a client arrived
//   {"session":N,"event":{...}}                          an engine event
//   {"session":N,"simulation":{...}}                     new per-attacker simulation state
//   {"session":N,"passive":{...},"result":{...}}         a data-connection action and its result
//   {"session":N,"result":{"output":{...},"error":"..."}} the datagram call's result (-udp)
//   {"session":N,"closed":{"end":{...},"error":"..."}}   the worker's "closed" reply
//   {"session":N,"failure":"..."}                        the session failed on the service side
//   {"session":N,"exit":"exit status 0"}                 how the worker ended
//
// A session runs as the service runs it: a client reader passes the client's bytes on as they
// arrive, while the reply loop takes the worker's replies in order and writes client-bound bytes
// to the client before it looks at the next one. Passive data connections (FTP-style) are served
// in that loop as the service does: "listen" opens a port on the listening address for 10
// seconds, "send" and "receive" move at most 16 KiB over the one connection accepted from the
// client's address, within 5 seconds.
//
// Simulation state (profiles with simulationVersion 1) is kept as the service keeps it, per
// attacker: what a session returns is handed to the next session from the same client address
// (any port), and never to a client of another address.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/net.h"
#include "base/process.h"
#include "base/strings.h"
#include "engineipc/codec.h"
#include "engineipc/frame.h"
#include "engineipc/messages.h"

namespace {

using Clock = std::chrono::steady_clock;
using base::json::Value;

struct Options {
  std::string engine_path;
  std::string engine;
  std::string listen = "127.0.0.1:0";
  bool udp = false;
  std::string transport = "tcp";
  std::string worker;
  engineipc::Limits limits;
  engineipc::Profile profile;
  sdk::Bytes cert, key, ssh_key;
  int64_t sessions = 0;
  int64_t idle_seconds = 10;
};

std::mutex print_mu;

// The simulation state of each attacker, by client address without the port.
std::mutex simulation_mu;
std::map<std::string, sdk::RawJSON> simulation_states;

std::string AttackerOf(const std::string& remote) { return remote.substr(0, remote.rfind(':')); }

void Print(Value line) {
  std::lock_guard lock(print_mu);
  const std::string text = base::json::Write(line) + "\n";
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

void PrintSession(int64_t session, const char* key, Value v) {
  Value line = Value::object();
  line["session"] = session;
  line[key] = std::move(v);
  Print(std::move(line));
}

[[noreturn]] void Die(const std::string& message) {
  fprintf(stderr, "vs-engine-harness: %s\n", message.c_str());
  exit(1);
}

std::string AddressText(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET6) {
    const auto& s6 = reinterpret_cast<const sockaddr_in6&>(sa);
    inet_ntop(AF_INET6, &s6.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(s6.sin6_port));
  }
  const auto& s4 = reinterpret_cast<const sockaddr_in&>(sa);
  inet_ntop(AF_INET, &s4.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(s4.sin_port));
}

std::string HostOf(const std::string& address) {
  std::string host = address.substr(0, address.rfind(':'));
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host;
}

// "host:port" of an IPv4 or bracketed IPv6 address.
bool ParseAddress(const std::string& text, sockaddr_storage& sa, socklen_t& len) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = HostOf(text);
  const int port = atoi(text.c_str() + colon + 1);
  sa = {};
  if (inet_pton(AF_INET, host.c_str(), &reinterpret_cast<sockaddr_in&>(sa).sin_addr) == 1) {
    auto& s4 = reinterpret_cast<sockaddr_in&>(sa);
    s4.sin_family = AF_INET;
    s4.sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof s4;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &reinterpret_cast<sockaddr_in6&>(sa).sin6_addr) == 1) {
    auto& s6 = reinterpret_cast<sockaddr_in6&>(sa);
    s6.sin6_family = AF_INET6;
    s6.sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof s6;
    return true;
  }
  return false;
}

std::string LocalAddress(int fd) {
  sockaddr_storage sa = {};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return AddressText(sa);
}

base::Fd Listen(const std::string& address, int type) {
  sockaddr_storage sa;
  socklen_t len;
  if (!ParseAddress(address, sa, len)) Die("invalid listen address " + address);
  base::Fd fd(socket(sa.ss_family, type | SOCK_CLOEXEC, 0));
  const int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) < 0 ||
      (type == SOCK_STREAM && listen(fd.get(), 64) < 0)) {
    Die("listen on " + address + ": " + base::SysText(errno));
  }
  return fd;
}

// Set once by whichever task ends a session, and seen by every later wait of its tasks.
class Latch {
 public:
  Latch() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  void Set() {
    set_ = true;
    const uint64_t one = 1;
    (void)!write(fd_.get(), &one, sizeof one);
  }
  bool IsSet() const { return set_; }
  int Fd() const { return fd_.get(); }

 private:
  base::Fd fd_;
  std::atomic<bool> set_ = false;
};

// Waits for fd to be ready; false when `until` passed or `ended` was set first.
bool WaitReady(int fd, short events, Clock::time_point until, const Latch* ended = nullptr) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    struct pollfd p[2] = {{fd, events, 0}, {ended ? ended->Fd() : -1, POLLIN, 0}};
    const int n = poll(p, 2, static_cast<int>(left));
    if (n < 0 && errno != EINTR) return false;
    if (ended && ended->IsSet()) return false;
    if (n > 0) return true;
  }
}

// Writes all of data to a non-blocking descriptor before `until`.
bool WriteAllBefore(int fd, std::string_view data, Clock::time_point until) {
  while (!data.empty()) {
    const ssize_t w = write(fd, data.data(), data.size());
    if (w > 0) {
      data.remove_prefix(static_cast<size_t>(w));
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    } else if (!WaitReady(fd, POLLOUT, until)) {
      errno = ETIMEDOUT;
      return false;
    }
  }
  return true;
}

// One worker process with its pipes and its private directory.
class Worker {
 public:
  explicit Worker(const Options& o) {
    // Named after this process as the service names its own, so that a service starting beside
    // the harness does not take the directory for one left behind and remove it.
    std::string dir = "/tmp/vellastone-engine-" + std::to_string(getpid()) + "-XXXXXX";
    if (!mkdtemp(dir.data())) Die(std::string("mkdtemp: ") + base::SysText(errno));
    dir_ = dir;
    base::SpawnOptions spawn;
    spawn.path = o.worker;
    spawn.args = {o.worker};
    spawn.env = std::vector<std::string>{};
    spawn.in.mode = base::SpawnOptions::Stdio::kPipe;
    spawn.out.mode = base::SpawnOptions::Stdio::kPipe;
    spawn.err.mode = base::SpawnOptions::Stdio::kInherit;
    spawn.dir = dir_;
    auto child = base::Spawn(spawn);
    if (!child) {
      error_ = "start worker: " + child.error().Message();
      return;
    }
    child_ = std::move(*child);
  }

  ~Worker() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool Started() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  int In() { return child_.StdinPipe().get(); }
  int Out() { return child_.StdoutPipe().get(); }

  // Sends the boot message and the engine, and reads the ready reply.
  bool Boot(const Options& o) {
    engineipc::Boot boot;
    boot.limits = o.limits.Effective();
    if (auto s = engineipc::Send(In(), boot); !s) return Fail("boot: " + s.error().Message());
    if (auto s = engineipc::Write(In(), o.engine); !s) return Fail("engine: " + s.error().Message());
    auto reply = ReadReply();
    if (!reply) return false;
    if (reply->kind != engineipc::kReplyReady) return Fail("worker refused the engine: " + reply->error);
    return true;
  }

  std::optional<engineipc::Reply> ReadReply() {
    auto frame = engineipc::Read(Out(), engineipc::kMaxEnvelope);
    if (!frame) {
      Fail("worker ended: " + frame.error().Message());
      return std::nullopt;
    }
    engineipc::Reply reply;
    if (auto d = base::json::Decode(*frame, reply, false); !d) {
      Fail("invalid worker reply: " + d.error().Message());
      return std::nullopt;
    }
    return reply;
  }

  // Closes the worker's input and waits for it to end (killing it after 5 seconds).
  std::string Finish() {
    child_.StdinPipe().reset();
    auto status = child_.WaitFor(std::chrono::seconds(5));
    if (status && !*status) {
      child_.Kill(SIGKILL);
      status = std::optional<base::ExitStatus>(child_.Wait().value_or(base::ExitStatus{}));
    }
    return status && *status ? (*status)->Describe() : "unknown";
  }

  void Kill() { child_.Kill(SIGKILL); }

  bool Fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

 private:
  std::string dir_;
  base::Child child_;
  std::string error_;
};

// The service's side of passive data connections. Every wait gives up once the session ended.
class PassiveChannel {
 public:
  PassiveChannel(std::string local, std::string peer, const Latch& ended)
      : local_(std::move(local)), peer_(std::move(peer)), ended_(ended) {}

  sdk::PassiveResult Handle(const sdk::PassiveRequest& req) {
    sdk::PassiveResult r;
    const std::string unavailable = "Data connection unavailable";
    if (req.action == "close") {
      Close();
      return r;
    }
    if (req.action == "listen") {
      Close();
      sockaddr_storage sa;
      socklen_t len;
      if (!ParseAddress(HostOf(local_).find(':') != std::string::npos ? "[" + HostOf(local_) + "]:0"
                                                                        : HostOf(local_) + ":0",
                        sa, len)) {
        r.error = unavailable;
        return r;
      }
      listener_.reset(socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!listener_ || bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), len) < 0 || listen(listener_.get(), 1) < 0) {
        Close();
        r.error = unavailable;
        return r;
      }
      listen_until_ = Clock::now() + std::chrono::seconds(10);
      r.address = LocalAddress(listener_.get());
      return r;
    }
    if (!listener_ || !WaitReady(listener_.get(), POLLIN, listen_until_, &ended_)) {
      Close();
      r.error = unavailable;
      return r;
    }
    sockaddr_storage peer = {};
    socklen_t plen = sizeof peer;
    base::Fd conn(accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC));
    Close();
    if (!conn || HostOf(AddressText(peer)) != HostOf(peer_)) {
      r.error = unavailable;
      return r;
    }
    const auto until = Clock::now() + std::chrono::seconds(5);
    if (req.action == "send") {
      fcntl(conn.get(), F_SETFL, fcntl(conn.get(), F_GETFL) | O_NONBLOCK);
      if (req.data.size() > 16384 || !WriteAllBefore(conn.get(), req.data, until)) r.error = unavailable;
      return r;
    }
    if (req.action == "receive") {
      std::string got;
      char buf[4096];
      bool clean = false;
      while (got.size() <= 16384 && WaitReady(conn.get(), POLLIN, until, &ended_)) {
        const ssize_t n = read(conn.get(), buf, sizeof buf);
        if (n <= 0) {
          clean = n == 0;
          break;
        }
        got.append(buf, static_cast<size_t>(std::min<ssize_t>(n, 16385 - static_cast<ssize_t>(got.size()))));
      }
      r.bytes = static_cast<int64_t>(got.size());
      if (clean && got.size() <= 16384) {
        r.sha256 = base::Sha256Hex(got);
      } else {
        r.error = unavailable;
      }
      return r;
    }
    r.error = "Unsupported data action";
    return r;
  }

  void Close() { listener_.reset(); }

 private:
  std::string local_, peer_;
  const Latch& ended_;
  base::Fd listener_;
  Clock::time_point listen_until_;
};

Value ClosedValue(const engineipc::Reply& reply) {
  Value v = Value::object();
  if (reply.end) v["end"] = base::json::ToValue(*reply.end);
  if (!reply.error.empty()) v["error"] = reply.error;
  return v;
}

// The client reader of a session, as the service runs it beside the reply loop: the client's
// bytes go to the worker as they arrive, and the client's close (orderly or a reset) or
// idle_seconds of silence is told as "eof", after which the worker finishes by itself; any other
// failed read ends the session at once.
void ReadClient(const Options& o, int client, Worker& w, const std::function<bool(const engineipc::Request&)>& send,
                Latch& ended) {
  char buf[engineipc::kMaxDataChunk];
  bool quiet = false;
  for (;;) {
    if (!WaitReady(client, POLLIN, Clock::now() + std::chrono::seconds(o.idle_seconds), &ended)) {
      if (ended.IsSet()) return;
      quiet = true;
      break;
    }
    const ssize_t r = read(client, buf, sizeof buf);
    if (r > 0) {
      engineipc::Request data;
      data.kind = engineipc::kRequestData;
      data.data = sdk::Bytes(std::string_view(buf, static_cast<size_t>(r)));
      if (!send(data)) return;
      continue;
    }
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    quiet = r == 0 || errno == ECONNRESET;
    break;
  }
  engineipc::Request eof;
  eof.kind = engineipc::kRequestEOF;
  (void)send(eof);
  if (!quiet) {
    ended.Set();
    w.Kill();
  }
}

// Relays one TCP connection through one worker. The reply loop handles the worker's replies one
// at a time and in order, as the service does: client-bound bytes are written to the client
// before the next reply is looked at, so that a data connection is only waited for after the
// reply that announced it has reached the client.
void ServeConnection(const Options& o, base::Fd client, int64_t n) {
  const std::string local = LocalAddress(client.get());
  sockaddr_storage sa = {};
  socklen_t len = sizeof sa;
  getpeername(client.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string remote = AddressText(sa);
  PrintSession(n, "remote", remote);

  Worker w(o);
  const engineipc::Limits limits = o.limits.Effective();
  const auto session_end = Clock::now() + std::chrono::seconds(limits.sessionSeconds + 2);
  if (!w.Started() || !w.Boot(o)) {
    PrintSession(n, "failure", w.Error());
    if (w.Started()) PrintSession(n, "exit", w.Finish());
    return;
  }
  engineipc::Request start;
  start.kind = engineipc::kRequestSession;
  engineipc::Session& s = start.session.emplace();
  s.transport = o.transport;
  s.profile = o.profile;
  if (s.profile.endpoints.empty()) {
    s.profile.endpoints.push_back({"tcp", atoi(local.substr(local.rfind(':') + 1).c_str())});
  }
  s.localAddress = local;
  s.remoteAddress = remote;
  {
    std::lock_guard lock(simulation_mu);
    s.simulation = simulation_states[AttackerOf(remote)];
  }
  s.certificate = o.cert;
  s.certificateKey = o.key;
  s.sshKey = o.ssh_key;
  if (auto r = engineipc::Send(w.In(), start); !r) {
    PrintSession(n, "failure", "session: " + r.error().Message());
    PrintSession(n, "exit", w.Finish());
    return;
  }

  // As the service does, so that shell lines answer as quickly as through it.
  if (o.transport == "ssh") (void)base::SetNoDelay(client.get());
  fcntl(client.get(), F_SETFL, fcntl(client.get(), F_GETFL) | O_NONBLOCK);
  fcntl(w.In(), F_SETFL, fcntl(w.In(), F_GETFL) | O_NONBLOCK);
  fcntl(w.Out(), F_SETFL, fcntl(w.Out(), F_GETFL) | O_NONBLOCK);
  Latch ended;
  std::mutex send_mu;
  const engineipc::WaitReady until_ended = [&](int fd, short events) -> base::Status {
    if (WaitReady(fd, events, session_end, &ended)) return {};
    return base::Fail("session ended");
  };
  const std::function<bool(const engineipc::Request&)> send = [&](const engineipc::Request& r) {
    std::lock_guard lock(send_mu);
    return engineipc::SendJSON(w.In(), base::json::Encode(r), until_ended).has_value();
  };
  // The worker's replies are read to their end even after the session ended: a killed worker's
  // pipe ends right after what it wrote.
  bool timed_out = false;
  const engineipc::WaitReady until_session_end = [&](int fd, short events) -> base::Status {
    if (WaitReady(fd, events, session_end)) return {};
    timed_out = true;
    return base::Fail("session time exceeded");
  };
  std::thread reader(ReadClient, std::cref(o), client.get(), std::ref(w), std::cref(send), std::ref(ended));
  PassiveChannel passive(local, remote, ended);

  bool closed = false, client_gone = false;
  std::string failure;
  while (!closed && failure.empty()) {
    auto frame = engineipc::Read(w.Out(), engineipc::kMaxEnvelope, until_session_end);
    engineipc::Reply reply;
    if (!frame) {
      failure = timed_out ? "session time exceeded" : "isolated module ended unexpectedly or reached a resource limit";
    } else if (!base::json::Decode(*frame, reply, false)) {
      failure = "invalid engine reply";
    } else if (reply.kind == engineipc::kReplyData) {
      // A client that closed its connection takes nothing more; its worker still finishes.
      if (!client_gone && !WriteAllBefore(client.get(), reply.data, session_end)) {
        client_gone = errno == EPIPE || errno == ECONNRESET;
        if (!client_gone) failure = "write to client: " + base::SysText(errno);
      }
    } else if (reply.kind == engineipc::kReplyEvent && reply.event) {
      PrintSession(n, "event", base::json::ToValue(*reply.event));
    } else if (reply.kind == engineipc::kReplySimulation) {
      auto state = base::json::Parse(reply.data);
      PrintSession(n, "simulation", state ? *state : Value(std::string(reply.data)));
      std::lock_guard lock(simulation_mu);
      simulation_states[AttackerOf(remote)] = sdk::RawJSON(std::string(reply.data));
    } else if (reply.kind == engineipc::kReplyPassive && reply.passive) {
      engineipc::Request result;
      result.kind = engineipc::kRequestPassiveResult;
      result.passive = passive.Handle(*reply.passive);
      Value line = Value::object();
      line["session"] = n;
      line["passive"] = base::json::ToValue(*reply.passive);
      line["result"] = base::json::ToValue(*result.passive);
      Print(std::move(line));
      (void)send(result);
    } else if (reply.kind == engineipc::kReplyClosed) {
      PrintSession(n, "closed", ClosedValue(reply));
      closed = true;
    } else {
      failure = "unexpected engine reply kind " + base::Quote(reply.kind);
    }
  }
  ended.Set();
  if (!closed) w.Kill();
  reader.join();
  if (!failure.empty()) PrintSession(n, "failure", failure);
  passive.Close();
  client.reset();
  PrintSession(n, "exit", w.Finish());
}

// One datagram through one worker in batch mode.
void ServeDatagram(const Options& o, int sock, std::string payload, sockaddr_storage peer, socklen_t plen, int64_t n) {
  const std::string remote = AddressText(peer);
  const std::string local = LocalAddress(sock);
  PrintSession(n, "remote", remote);
  Worker w(o);
  if (!w.Started() || !w.Boot(o)) {
    PrintSession(n, "failure", w.Error());
    if (w.Started()) PrintSession(n, "exit", w.Finish());
    return;
  }
  engineipc::Request call;
  call.kind = engineipc::kRequestCall;
  sdk::Input& in = call.input.emplace();
  in.kind = sdk::kCallDatagram;
  in.data = sdk::Bytes(std::move(payload));
  in.persona = o.profile.persona;
  in.files = o.profile.files;
  in.commands = o.profile.commands;
  in.endpoints = o.profile.endpoints;
  if (in.endpoints.empty()) in.endpoints.push_back({"udp", atoi(local.substr(local.rfind(':') + 1).c_str())});
  in.localAddress = local;
  if (auto s = engineipc::Send(w.In(), call); !s) {
    PrintSession(n, "failure", "call: " + s.error().Message());
  } else if (auto reply = w.ReadReply()) {
    for (const sdk::Event& e : reply->output.events) PrintSession(n, "event", base::json::ToValue(e));
    Value result = Value::object();
    result["output"] = base::json::ToValue(reply->output);
    if (!reply->error.empty()) result["error"] = reply->error;
    PrintSession(n, "result", std::move(result));
    if (reply->error.empty() && !reply->output.data.empty()) {
      sendto(sock, reply->output.data.data(), reply->output.data.size(), 0, reinterpret_cast<sockaddr*>(&peer), plen);
    }
  } else {
    PrintSession(n, "failure", w.Error());
  }
  PrintSession(n, "exit", w.Finish());
}

sdk::Bytes ReadFileOrDie(const std::string& path) {
  if (path.empty()) return {};
  auto bytes = base::ReadFileLimited(path, engineipc::kMaxArtifactFrame, "file too large");
  if (!bytes) Die(path + ": " + bytes.error().Message());
  return sdk::Bytes(std::move(*bytes));
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  std::string persona, profile, limits, cert, key, ssh_key;
  base::FlagSet flags("vs-engine-harness");
  flags.String("engine", &o.engine_path, "the engine module (.wasm); required");
  flags.String("listen", &o.listen, "loopback address and port to listen on");
  flags.Bool("udp", &o.udp, "serve UDP datagrams, one worker each");
  flags.String("transport", &o.transport, "the session's transport: tcp, tls or ssh");
  flags.String("cert", &cert, "PEM certificate of the decoy (tls)");
  flags.String("key", &key, "PEM private key of the certificate (tls)");
  flags.String("ssh-key", &ssh_key, "PEM private host key (ssh)");
  flags.String("persona", &persona, "the persona as a JSON object of strings");
  flags.String("profile", &profile, "a JSON file holding the whole profile");
  flags.String("limits", &limits, "engine limits as JSON");
  flags.String("worker", &o.worker, "the worker program");
  flags.Int("sessions", &o.sessions, "exit after this many sessions (0: never)");
  flags.Int("idle-seconds", &o.idle_seconds, "client silence before the worker is told eof");
  const auto usage = [&](const std::string& error) {
    fprintf(stderr, "vs-engine-harness: %s\n%s", error.c_str(), flags.Usage().c_str());
    exit(2);
  };
  if (!flags.ParseOrExit(argc, argv).empty()) usage("unexpected arguments");
  if (o.engine_path.empty()) usage("-engine is required");
  o.engine = ReadFileOrDie(o.engine_path);
  if (!profile.empty()) {
    if (auto d = base::json::Decode(ReadFileOrDie(profile), o.profile); !d) usage("-profile: " + d.error().Message());
  }
  if (!persona.empty()) {
    sdk::StringMap extra;
    if (auto d = base::json::Decode(persona, extra); !d) usage("-persona: " + d.error().Message());
    for (auto& [k, v] : extra) o.profile.persona[k] = v;
  }
  if (!limits.empty()) {
    if (auto d = base::json::Decode(limits, o.limits); !d) usage("-limits: " + d.error().Message());
    if (auto v = o.limits.Validate(); !v) usage("-limits: " + v.error().Message());
  }
  o.cert = ReadFileOrDie(cert);
  o.key = ReadFileOrDie(key);
  o.ssh_key = ReadFileOrDie(ssh_key);
  if (o.worker.empty()) {
    auto self = base::ExecutablePath();
    if (!self) Die(self.error().Message());
    o.worker = base::JoinPath(base::DirName(*self), "vellastone-engine-worker");
  }
  if (o.idle_seconds < 1) usage("-idle-seconds must be at least 1");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const Options o = ParseOptions(argc, argv);
  base::Fd sock = Listen(o.listen, o.udp ? SOCK_DGRAM : SOCK_STREAM);
  Value ready = Value::object();
  ready["listening"] = LocalAddress(sock.get());
  ready["transport"] = o.udp ? "udp" : o.transport;
  Print(std::move(ready));

  std::vector<std::thread> sessions;
  for (int64_t n = 1; o.sessions == 0 || n <= o.sessions; ++n) {
    if (o.udp) {
      std::string buf(65536, '\0');
      sockaddr_storage peer = {};
      socklen_t plen = sizeof peer;
      const ssize_t r = recvfrom(sock.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &plen);
      if (r < 0) {
        if (errno == EINTR) continue;
        Die(std::string("receive: ") + base::SysText(errno));
      }
      buf.resize(static_cast<size_t>(r));
      sessions.emplace_back(ServeDatagram, std::cref(o), sock.get(), std::move(buf), peer, plen, n);
    } else {
      base::Fd client(accept4(sock.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        Die(std::string("accept: ") + base::SysText(errno));
      }
      sessions.emplace_back(ServeConnection, std::cref(o), std::move(client), n);
    }
  }
  for (std::thread& t : sessions) t.join();
  return 0;
}
