#include "testlan/testlan.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <list>
#include <fstream>
#include <map>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/file.h"
#include "base/ip.h"
#include "base/net.h"

namespace testlan {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kCommandTime = std::chrono::seconds(20);
constexpr size_t kOutputLimit = 4 << 20;

base::Status Command(const std::vector<std::string>& args) {
  auto out = base::RunCommand(args, kCommandTime, kOutputLimit);
  if (!out) return std::unexpected(out.error().Wrap(args.front()));
  if (!out->status.Success()) return base::Failf("{}: {}", fmt::join(args, " "), out->status.Describe());
  return {};
}

// A process holding a network namespace of its own; it dies with the thread that made it.
struct Holder {
  pid_t pid = -1;
  std::string Path() const { return fmt::format("/proc/{}/ns/net", pid); }
};

base::Result<Holder> NewNamespace() {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return base::Fail(base::Error::Sys("pipe", errno));
  const pid_t pid = ::fork();
  if (pid < 0) return base::Fail(base::Error::Sys("fork", errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(1);
    const char c = 'x';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  const ssize_t n = ::read(ready[0], &c, 1);
  ::close(ready[0]);
  if (n != 1) return base::Fail("a namespace holder did not start");
  return Holder{pid};
}

// A socket that `make` opens on a thread of its own inside another network namespace; it stays
// bound to that namespace.
base::Result<base::Fd> MadeIn(const std::string& nsPath, const std::function<base::Result<base::Fd>()>& make) {
  base::Result<base::Fd> out = base::Fail("socket thread did not run");
  std::thread([&] {
    base::Fd ns(::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) {
      out = base::Fail(base::Error::Sys("enter namespace", errno));
      return;
    }
    out = make();
  }).join();
  return out;
}

// A listening socket made inside another network namespace.
base::Result<base::Fd> ListenIn(const std::string& nsPath, const std::string& ip, int port) {
  return MadeIn(nsPath, [&]() -> base::Result<base::Fd> {
    auto addr = base::SocketAddress::Parse(fmt::format("{}:{}", ip, port));
    if (!addr) return std::unexpected(addr.error());
    base::Fd fd(::socket(addr->Family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!fd || ::bind(fd.get(), addr->get(), addr->len) != 0 || ::listen(fd.get(), 512) != 0) {
      return base::Fail(base::Error::Sys(fmt::format("listen on {}:{}", ip, port), errno));
    }
    return fd;
  });
}

// A UDP socket made inside another network namespace on the port of every address, joined to a
// multicast group on the host's address when one is given.
base::Result<base::Fd> DatagramsIn(const std::string& nsPath, const std::string& ip, int port, const char* group) {
  return MadeIn(nsPath, [&]() -> base::Result<base::Fd> {
    base::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<uint16_t>(port));
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      return base::Fail(base::Error::Sys(fmt::format("udp port {}", port), errno));
    }
    if (group != nullptr) {
      ip_mreq join{};
      ::inet_pton(AF_INET, group, &join.imr_multiaddr);
      ::inet_pton(AF_INET, ip.c_str(), &join.imr_interface);
      if (::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
        return base::Fail(base::Error::Sys(fmt::format("join {}", group), errno));
      }
    }
    return fd;
  });
}

// DNS wire pieces, written out by hand: the peers of the service's own DNS library.
std::string U16(unsigned v) { return {static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)}; }

std::string Labels(std::string_view name) {
  std::string out;
  for (size_t start = 0; start < name.size();) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    out += static_cast<char>(dot - start);
    out += name.substr(start, dot - start);
    start = dot + 1;
  }
  return out + '\0';
}

// The A record of a name, in answer to any mDNS query.
std::string MdnsAnswer(std::string_view query, const std::string& name, const std::string& ip) {
  if (query.size() < 12 || (static_cast<unsigned char>(query[2]) & 0x80) != 0) return "";
  in_addr a{};
  ::inet_pton(AF_INET, ip.c_str(), &a);
  std::string out(query.substr(0, 2));
  out += U16(0x8400) + U16(0) + U16(1) + U16(0) + U16(0);
  out += Labels(name) + U16(1) + U16(0x8001) + U16(0) + U16(120) + U16(4);
  return out + std::string(reinterpret_cast<const char*>(&a), 4);
}

// The PTR answer of a reverse query for one of the names, else "no such name".
std::string PtrAnswer(std::string_view query, const std::vector<std::pair<std::string, std::string>>& names) {
  if (query.size() < 17) return "";
  size_t at = 12;
  std::string asked;
  while (at < query.size() && query[at] != 0) {
    const size_t n = static_cast<unsigned char>(query[at]);
    if (at + 1 + n > query.size()) return "";
    asked += std::string(query.substr(at + 1, n)) + ".";
    at += 1 + n;
  }
  const size_t question = at + 5;
  if (question > query.size()) return "";
  std::string answer;
  for (const auto& [ip, name] : names) {
    in_addr a{};
    if (::inet_pton(AF_INET, ip.c_str(), &a) != 1) continue;
    const auto* b = reinterpret_cast<const uint8_t*>(&a);
    if (asked != fmt::format("{}.{}.{}.{}.in-addr.arpa.", b[3], b[2], b[1], b[0])) continue;
    answer = U16(0xc00c) + U16(12) + U16(1) + U16(0) + U16(60) + U16(Labels(name).size()) + Labels(name);
  }
  std::string out(query.substr(0, 2));
  out += U16(answer.empty() ? 0x8183 : 0x8180) + U16(1) + U16(answer.empty() ? 0 : 1) + U16(0) + U16(0);
  return out + std::string(query.substr(12, question - 12)) + answer;
}

constexpr char kSsdpReply[] =
    "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nST: upnp:rootdevice\r\nUSN: "
    "uuid:simulated-device::upnp:rootdevice\r\nLOCATION: http://{}:80/description.xml\r\nSERVER: Linux/6.1 "
    "UPnP/1.0 lan-device/1.0\r\n\r\n";

std::string DerivedMac(const std::string& ip) {
  auto a = base::IPAddr::Parse(ip);
  const uint8_t* b = a ? a->data() + a->size() - 3 : nullptr;
  return b ? fmt::format("02:76:73:{:02x}:{:02x}:{:02x}", b[0], b[1], b[2]) : "02:76:73:00:00:01";
}

std::string HttpResponse(const Service& s, bool head) {
  const std::string body = "<html><body>simulated home device</body></html>\n";
  std::string out = "HTTP/1.0 200 OK\r\n";
  for (const auto& [k, v] : s.headers) out += k + ": " + v + "\r\n";
  out += fmt::format("Content-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  if (!head) out += body;
  return out;
}

}  // namespace

Service Http(int port, std::string server) {
  return {.port = port, .kind = Service::Kind::kHttp, .headers = {{"Server", std::move(server)}}};
}
Service SSHBanner(int port, std::string greeting) {
  return {.port = port, .kind = Service::Kind::kGreeting, .greeting = std::move(greeting) + "\r\n"};
}
Service TelnetLogin(int port) {
  return {.port = port,
          .kind = Service::Kind::kGreeting,
          .greeting = "\xff\xfd\x18\xff\xfd\x20\xff\xfd\x23\xff\xfd\x27\r\nDebian GNU/Linux 12\r\nlan-box login: "};
}
Service TLSHttp(int port, std::string subject) {
  Service s = Http(port);
  s.tlsSubject = std::move(subject);
  return s;
}

struct Lan::Impl {
  std::string dir;
  std::vector<Holder> switches;
  std::map<std::string, Holder> hosts;  // by name, the gateway's included
  // Destroyed in reverse: the acceptors, then the io context with the connections it still holds,
  // then the TLS contexts those connections use.
  std::vector<std::unique_ptr<asio::ssl::context>> tls;
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::unique_ptr<asio::ip::udp::socket>> sockets;
  std::list<Service> opened;  // services started after the build
  std::mutex openMu;
  std::vector<std::thread> threads;

  ~Impl() {
    io.stop();
    for (auto& t : threads) t.join();
    for (Holder& h : switches) Kill(h);
    for (auto& [name, h] : hosts) Kill(h);
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  static void Kill(Holder& h) {
    if (h.pid <= 0) return;
    ::kill(h.pid, SIGKILL);
    ::waitpid(h.pid, nullptr, 0);
  }

  base::Status Batch(const std::string& nsPath, const std::string& name, const std::vector<std::string>& lines) {
    const std::string file = base::JoinPath(dir, name + ".ip");
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    VS_TRY(base::WriteFileAtomic(file, text));
    return Command({"/usr/bin/nsenter", "--net=" + nsPath, "/usr/sbin/ip", "-batch", file});
  }

  base::Result<asio::ssl::context*> TLSContext(const std::string& subject) {
    const std::string base = base::JoinPath(dir, fmt::format("tls{}", tls.size()));
    VS_TRY(Command({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "30", "-subj", subject, "-keyout", base + ".key", "-out", base + ".pem"}));
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    ctx->use_certificate_chain_file(base + ".pem", ec);
    if (!ec) ctx->use_private_key_file(base + ".key", asio::ssl::context::pem, ec);
    if (ec) return base::Fail("tls context: " + ec.message());
    tls.push_back(std::move(ctx));
    return tls.back().get();
  }

  template <class Stream>
  static asio::awaitable<void> Talk(Stream& stream, const Service& s) {
    asio::streambuf in(16384);
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    if (s.kind == Service::Kind::kHttp) {
      co_await asio::async_read_until(stream, in, "\r\n\r\n", token);
      if (ec) co_return;
      const bool head = std::string_view(static_cast<const char*>(in.data().data()), in.size()).starts_with("HEAD");
      co_await asio::async_write(stream, asio::buffer(HttpResponse(s, head)), token);
      co_return;
    }
    if (s.kind == Service::Kind::kGreeting) co_await asio::async_write(stream, asio::buffer(s.greeting), token);
    // Wait for the client to leave (or the watchdog).
    while (!ec) co_await stream.async_read_some(in.prepare(4096), token);
  }

  // Runs on a strand of its own. The watchdog's handler may still run once this frame is gone (it
  // fired just as the talk ended), so the socket it closes is shared with it.
  static asio::awaitable<void> Serve(tcp::socket accepted, const Service* s, asio::ssl::context* ctx) {
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    asio::steady_timer watchdog(co_await asio::this_coro::executor, 5s);
    watchdog.async_wait([socket](boost::system::error_code e) {
      boost::system::error_code ignored;
      if (!e) socket->close(ignored);
    });
    if (ctx != nullptr) {
      asio::ssl::stream<tcp::socket&> tlsStream(*socket, *ctx);
      boost::system::error_code ec;
      co_await tlsStream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        co_await Talk(tlsStream, *s);
        co_await tlsStream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
      }
    } else {
      co_await Talk(*socket, *s);
    }
    watchdog.cancel();
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Answers every datagram with what reply makes of it (nothing when it makes nothing).
  static asio::awaitable<void> Answer(asio::ip::udp::socket* socket, std::function<std::string(std::string_view)> reply) {
    std::string buffer(4096, '\0');
    for (;;) {
      boost::system::error_code ec;
      asio::ip::udp::endpoint from;
      const size_t n = co_await socket->async_receive_from(asio::buffer(buffer), from,
                                                           asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !socket->is_open()) co_return;
        continue;
      }
      const std::string out = reply(std::string_view(buffer.data(), n));
      if (!out.empty()) co_await socket->async_send_to(asio::buffer(out), from, asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  base::Status Datagrams(const std::string& host, const std::string& ip, int port, const char* group,
                         std::function<std::string(std::string_view)> reply) {
    auto fd = DatagramsIn(hosts[host].Path(), ip, port, group);
    if (!fd) return std::unexpected(fd.error());
    auto socket = std::make_unique<asio::ip::udp::socket>(io);
    boost::system::error_code ec;
    socket->assign(asio::ip::udp::v4(), fd->release(), ec);
    if (ec) return base::Fail("udp socket: " + ec.message());
    asio::co_spawn(io, Answer(socket.get(), std::move(reply)), asio::detached);
    sockets.push_back(std::move(socket));
    return {};
  }

  base::Status Start(const std::string& host, const std::string& ip, const Service* s) {
    auto fd = ListenIn(hosts[host].Path(), ip, s->port);
    if (!fd) return std::unexpected(fd.error());
    asio::ssl::context* ctx = nullptr;
    if (!s->tlsSubject.empty()) {
      auto made = TLSContext(s->tlsSubject);
      if (!made) return std::unexpected(made.error());
      ctx = *made;
    }
    auto acceptor = std::make_unique<tcp::acceptor>(io);
    boost::system::error_code ec;
    acceptor->assign(ip.find(':') == std::string::npos ? tcp::v4() : tcp::v6(), fd->release(), ec);
    if (ec) return base::Fail("listener: " + ec.message());
    asio::co_spawn(io, Accept(acceptor.get(), s, ctx), asio::detached);
    acceptors.push_back(std::move(acceptor));
    return {};
  }

  static asio::awaitable<void> Accept(tcp::acceptor* acceptor, const Service* s, asio::ssl::context* ctx) {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;
      }
      asio::co_spawn(asio::make_strand(acceptor->get_executor()), Serve(std::move(socket), s, ctx), asio::detached);
    }
  }
};

Lan::Lan(Options options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}
Lan::~Lan() = default;

base::Status IsolateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return base::Fail(base::Error::Sys("new network namespace", errno));
  VS_TRY(Command({"/usr/sbin/ip", "link", "set", "lo", "up"}));
  std::ofstream range("/proc/sys/net/ipv4/ping_group_range");
  range << "0 2147483647\n";
  range.close();
  if (!range) return base::Fail("allow ICMP echo sockets: write failed");
  return {};
}

base::Status UseNameServer(const std::string& address) {
  if (::unshare(CLONE_NEWNS) != 0) return base::Fail(base::Error::Sys("new mount namespace", errno));
  // Nothing mounted here may reach the machine's own mount table.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return base::Fail(base::Error::Sys("private mounts", errno));
  }
  const std::string text = "nameserver " + address + "\n";
  struct stat st {};
  if (::stat("/etc/resolv.conf", &st) == 0 && st.st_nlink == 0) {
    // An earlier call's file, whose name is gone: only namespaces of this process see it.
    base::Fd f(::open("/etc/resolv.conf", O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!f || ::write(f.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return base::Fail(base::Error::Sys("rewrite resolv.conf", errno));
    }
    return {};
  }
  char tmpl[] = "/tmp/vs-resolv-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) return base::Fail(base::Error::Sys("resolver file", errno));
  ::close(fd);
  VS_TRY(base::WriteFileAtomic(tmpl, text));
  ::chmod(tmpl, 0644);
  const bool bound = ::mount(tmpl, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  const int err = errno;
  // The mount keeps the file's contents; its name is no longer needed.
  ::unlink(tmpl);
  if (!bound) return base::Fail(base::Error::Sys("bind resolv.conf", err));
  return {};
}

const Host* Lan::Find(const std::string& name) const {
  if (name == options_.gateway.name) return &options_.gateway;
  for (const auto* list : {&options_.hosts, &options_.otherHosts}) {
    for (const Host& h : *list) {
      if (h.name == name) return &h;
    }
  }
  return nullptr;
}

std::string Lan::Mac(const std::string& name) const {
  if (name == "self") return options_.selfMac.empty() ? DerivedMac(options_.self) : options_.selfMac;
  const Host* h = Find(name);
  if (h == nullptr) return "";
  return h->mac.empty() ? DerivedMac(h->ip) : h->mac;
}

base::Status Lan::Open(const std::string& name, Service service) {
  const Host* h = Find(name);
  if (h == nullptr) return base::Fail("no simulated host " + name);
  std::lock_guard lock(impl_->openMu);
  const Service& s = impl_->opened.emplace_back(std::move(service));
  return impl_->Start(name, h->ip, &s);
}

base::Result<std::string> Lan::NamespacePath(const std::string& name) const {
  auto it = impl_->hosts.find(name);
  if (it == impl_->hosts.end()) return base::Fail("no simulated host " + name);
  return it->second.Path();
}

base::Result<base::CommandOutput> Lan::RunIn(const std::string& name, std::vector<std::string> args) const {
  auto path = NamespacePath(name);
  if (!path) return std::unexpected(path.error());
  args.insert(args.begin(), {"/usr/bin/nsenter", "--net=" + *path});
  return base::RunCommand(args, kCommandTime, kOutputLimit);
}

base::Status Lan::Wire(const std::string& interface, const std::string& self, const std::string& prefixText,
                       const std::vector<const Host*>& hosts, const Host* gateway) {
  auto prefix = base::IPPrefix::Parse(prefixText);
  if (!prefix) return base::Fail("invalid LAN prefix " + prefixText);
  Impl& impl = *impl_;
  const std::string bits = std::to_string(prefix->Bits());
  const std::string bridge = interface + "br";
  auto sw = NewNamespace();
  if (!sw) return std::unexpected(sw.error());
  impl.switches.push_back(*sw);
  std::vector<std::string> switchLines = {"link set lo up", fmt::format("link add {} type bridge mcast_snooping 0", bridge),
                                          fmt::format("link set {} up", bridge)};
  int port = 0;
  for (const Host* h : hosts) {
    if (impl.hosts.contains(h->name) || h->name == "self") return base::Fail("duplicate simulated host " + h->name);
    auto holder = NewNamespace();
    if (!holder) return std::unexpected(holder.error());
    impl.hosts[h->name] = *holder;
    const std::string peer = fmt::format("p{}", ++port);
    std::vector<std::string> lines = {
        "link set lo up",
        fmt::format("link add eth0 address {} type veth peer name {} netns {}", Mac(h->name), peer, sw->pid),
        fmt::format("addr add {}/{} dev eth0", h->ip, bits),
        "link set eth0 up",
    };
    if (gateway == nullptr) {
      lines.push_back("route add default dev eth0");
    } else if (h != gateway) {
      lines.push_back("route add default via " + gateway->ip);
    }
    VS_TRY(impl.Batch(holder->Path(), h->name, lines));
    switchLines.push_back(fmt::format("link set {} master {}", peer, bridge));
    switchLines.push_back(fmt::format("link set {} up", peer));

    if (!h->filtered.empty() || h->dropPing) {
      std::string rules = "table inet lan {\n chain input {\n  type filter hook input priority 0; policy accept;\n";
      if (!h->filtered.empty()) rules += fmt::format("  tcp dport {{ {} }} drop\n", fmt::join(h->filtered, ", "));
      if (h->dropPing) rules += "  icmp type echo-request drop\n  icmpv6 type echo-request drop\n";
      rules += " }\n}\n";
      const std::string file = base::JoinPath(impl.dir, h->name + ".nft");
      VS_TRY(base::WriteFileAtomic(file, rules));
      VS_TRY(Command({"/usr/bin/nsenter", "--net=" + holder->Path(), "/usr/sbin/nft", "-f", file}));
    }
  }
  const std::string mac = interface == kInterface ? Mac("self") : DerivedMac(self);
  VS_TRY(Command({"/usr/sbin/ip", "link", "add", interface, "address", mac, "type", "veth", "peer", "name", "p0",
                  "netns", std::to_string(sw->pid)}));
  switchLines.push_back(fmt::format("link set p0 master {}", bridge));
  switchLines.push_back("link set p0 up");
  VS_TRY(impl.Batch(sw->Path(), bridge, switchLines));
  VS_TRY(Command({"/usr/sbin/ip", "addr", "add", self + "/" + bits, "dev", interface}));
  VS_TRY(Command({"/usr/sbin/ip", "link", "set", interface, "up"}));
  if (gateway != nullptr) VS_TRY(Command({"/usr/sbin/ip", "route", "add", "default", "via", gateway->ip}));

  for (const Host* h : hosts) {
    for (const Service& s : h->services) VS_TRY(impl.Start(h->name, h->ip, &s));
    if (h->ssdp) {
      VS_TRY(impl.Datagrams(h->name, h->ip, 1900, "239.255.255.250", [ip = h->ip](std::string_view in) {
        return in.starts_with("M-SEARCH") ? fmt::format(kSsdpReply, ip) : std::string();
      }));
    }
    if (!h->mdnsName.empty()) {
      VS_TRY(impl.Datagrams(h->name, h->ip, 5353, "224.0.0.251", [name = h->mdnsName, ip = h->ip](std::string_view in) {
        return MdnsAnswer(in, name, ip);
      }));
    }
  }
  return {};
}

base::Result<std::unique_ptr<Lan>> Lan::Build(Options options) {
  VS_TRY(IsolateNetwork());
  std::unique_ptr<Lan> lan(new Lan(std::move(options)));
  Impl& impl = *lan->impl_;
  const Options& o = lan->options_;
  char tmpl[] = "/tmp/vs-testlan-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return base::Fail(base::Error::Sys("temporary directory", errno));
  impl.dir = tmpl;

  std::vector<const Host*> all = {&o.gateway};
  for (const Host& h : o.hosts) all.push_back(&h);
  VS_TRY(lan->Wire(kInterface, o.self, o.prefix, all, &o.gateway));
  if (!o.otherHosts.empty()) {
    std::vector<const Host*> others;
    for (const Host& h : o.otherHosts) others.push_back(&h);
    VS_TRY(lan->Wire(kOtherInterface, o.otherSelf, o.otherPrefix, others, nullptr));
  }
  if (!o.reverseNames.empty()) {
    VS_TRY(impl.Datagrams(o.gateway.name, o.gateway.ip, 53, nullptr,
                          [names = o.reverseNames](std::string_view in) { return PtrAnswer(in, names); }));
  }
  for (int i = 0; i < 4; ++i) impl.threads.emplace_back([&impl] { impl.io.run(); });
  return lan;
}

}  // namespace testlan
