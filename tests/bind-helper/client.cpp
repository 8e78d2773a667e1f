// vs-bind-client: a caller of the port helper for the tests, run under the account and from
// the executable that a case needs. It prints one line.
//
//   vs-bind-client check DATA            the service's helper check: "ready", or
//                                        "identity: <text>" / "error: <text>"
//   vs-bind-client tcp|udp ADDRESS DATA  the service's listen, helper included: "ok <local
//                                        address> listening|bound", or "error: <text>"
//   vs-bind-client raw DATA BYTES [half] sends BYTES as they are (then half-closes when asked)
//                                        and prints "<reply>|<descriptors received>|<ms>" once
//                                        the helper closes
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/file.h"
#include "base/net.h"
#include "core/ipc/ipc.h"

namespace {

int Raw(const std::string& data, const std::string& bytes, bool half) {
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/binding.sock", data.c_str());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::printf("error: connect: %s\n", std::strerror(errno));
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  if (!bytes.empty() && ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
    std::printf("error: send: %s\n", std::strerror(errno));
    return 1;
  }
  if (half) ::shutdown(fd.get(), SHUT_WR);
  std::string reply;
  int fds = 0;
  for (;;) {
    auto m = base::ReceiveMessage(fd.get(), 256, 256);
    if (!m) {
      std::printf("error: %s\n", m.error().Message().c_str());
      return 1;
    }
    if (m->data.empty()) break;
    reply += m->data;
    fds += static_cast<int>(m->fds.size());
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("%s|%d|%lld\n", reply.c_str(), fds, static_cast<long long>(ms.count()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "check" && argc == 3) {
    auto r = core::CheckBindingHelper(argv[2]);
    if (r) {
      std::printf("ready\n");
    } else {
      std::printf("%s: %s\n", r.error().identity ? "identity" : "error", r.error().error.Message().c_str());
    }
    return 0;
  }
  if ((mode == "tcp" || mode == "udp") && argc == 4) {
    auto fd = mode == "tcp" ? core::ListenTCP(argv[2], argv[3]) : core::ListenUDP(argv[2], argv[3]);
    if (!fd) {
      std::printf("error: %s\n", fd.error().Message().c_str());
      return 0;
    }
    int listening = 0;
    socklen_t len = sizeof listening;
    ::getsockopt(fd->get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
    std::printf("ok %s %s\n", base::SocketAddress::Local(fd->get()).String().c_str(), listening ? "listening" : "bound");
    return 0;
  }
  if (mode == "raw" && (argc == 4 || (argc == 5 && std::string(argv[4]) == "half"))) return Raw(argv[2], argv[3], argc == 5);
  std::fprintf(stderr, "usage: vs-bind-client check DATA | tcp|udp ADDRESS DATA | raw DATA BYTES [half]\n");
  return 2;
}
