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
    char data_buf[256];
    alignas(cmsghdr) char control[256];
    iovec iov{data_buf, sizeof data_buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd.get(), &msg, MSG_CMSG_CLOEXEC);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n >= 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      const int count = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
      for (int i = 0; i < count; ++i) {
        int got;
        std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
        ::close(got);
        ++fds;
      }
    }
    if (n < 0) {
      std::printf("error: read: %s\n", std::strerror(errno));
      return 1;
    }
    if (n == 0) break;
    reply.append(data_buf, static_cast<size_t>(n));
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
