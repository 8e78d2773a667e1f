// The web UI's end-to-end walk (web/test/e2e.mjs) on a small simulated home network: this
// process becomes "this computer" on the LAN, then runs the walk, which starts the dashboard and
// the service here, so that the first scan finds the LAN's devices and a LAN device touches a
// decoy. Usage: walk <node> <walk script> <arguments of the walk...>; its exit status is the
// walk's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/process.h"
#include "testlan/testlan.h"

namespace {

// Hosts of a home: a router, a file server, a camera, a printer and a television, each with a
// few of the services the first scan's port list covers.
testlan::Options Home() {
  testlan::Options o;
  o.prefix = "192.168.77.0/27";
  o.gateway.services = {testlan::Http(80, "lan-router/2.1"), {.port = 53, .kind = testlan::Service::Kind::kSilent}};
  o.hosts = {
      {.name = "nas",
       .ip = "192.168.77.2",
       .services = {testlan::SSHBanner(22), testlan::TLSHttp(443, "/O=Home NAS/CN=nas.home"),
                    testlan::Http(8080, "Apache/2.4.57 (Debian)")}},
      {.name = "camera",
       .ip = "192.168.77.3",
       .services = {testlan::Http(80, "Boa/0.94.14rc21"), testlan::TelnetLogin(23),
                    {.port = 554, .kind = testlan::Service::Kind::kSilent}}},
      {.name = "printer",
       .ip = "192.168.77.4",
       .mac = "00:1b:a9:12:34:56",
       .services = {testlan::Http(631, "CUPS/2.4 IPP/2.1"), {.port = 9100, .kind = testlan::Service::Kind::kSilent}}},
      {.name = "tv", .ip = "192.168.77.5", .services = {testlan::Http(8008)}},
  };
  o.reverseNames = {{"192.168.77.1", "router.home"}, {"192.168.77.2", "nas.home"}, {"192.168.77.3", "camera.home"}};
  return o;
}

// A TCP connection to the gateway puts its MAC into the neighbour table, which verifies the
// network for the service.
void TouchGateway(const std::string& ip) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: walk <node> <walk script> [arguments...]\n");
    return 2;
  }
  // The service's reverse lookups go to the LAN's gateway, never to the machine's resolver.
  const testlan::Options home = Home();
  if (auto dns = testlan::UseNameServer(home.gateway.ip); !dns) {
    std::fprintf(stderr, "walk: %s\n", dns.error().Message().c_str());
    return 1;
  }
  auto lan = testlan::Lan::Build(home);
  if (!lan) {
    std::fprintf(stderr, "walk: %s\n", lan.error().Message().c_str());
    return 1;
  }
  const testlan::Options& o = (*lan)->Spec();
  TouchGateway(o.gateway.ip);
  auto nas = (*lan)->NamespacePath("nas");
  if (!nas) {
    std::fprintf(stderr, "walk: %s\n", nas.error().Message().c_str());
    return 1;
  }
  std::string hosts = o.gateway.ip;
  for (const testlan::Host& h : o.hosts) hosts += "," + h.ip;
  ::setenv("VS_LAN_HOSTS", hosts.c_str(), 1);
  ::setenv("VS_LAN_PREFIX", o.prefix.c_str(), 1);
  ::setenv("VS_LAN_SELF", o.self.c_str(), 1);
  ::setenv("VS_LAN_DEVICE", o.hosts[0].ip.c_str(), 1);
  ::setenv("VS_LAN_DEVICE_NAMESPACE", nas->c_str(), 1);

  base::SpawnOptions walk;
  walk.path = argv[1];
  walk.args.assign(argv + 1, argv + argc);
  walk.in.mode = walk.out.mode = walk.err.mode = base::SpawnOptions::Stdio::kInherit;
  auto child = base::Spawn(walk);
  if (!child) {
    std::fprintf(stderr, "walk: %s\n", child.error().Message().c_str());
    return 1;
  }
  auto status = child->Wait();
  return status && status->Success() ? 0 : 1;
}
