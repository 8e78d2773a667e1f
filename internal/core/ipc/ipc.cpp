#include "core/ipc/ipc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/net.h"
#include "base/strings.h"
#include "instance/instance.h"

namespace core {
namespace {

using std::chrono::milliseconds;

// D of the path rule: absolute, links resolved where they can be.
std::string ResolvedDir(const std::string& dir) {
  const std::string abs = base::AbsPath(dir);
  auto real = base::RealPath(abs);
  return real ? *real : abs;
}

bool FillUnixAddress(const std::string& path, sockaddr_un& addr) {
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Waits until fd is ready for events, or the time is up.
bool WaitFor(int fd, short events, milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

base::Result<base::Fd> ConnectUnix(const std::string& path, milliseconds timeout) {
  sockaddr_un addr{};
  if (!FillUnixAddress(path, addr)) return base::Failf("dial unix {}: socket path too long", path);
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Fail(base::Error::Sys("dial unix " + path + ": socket", errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return base::Fail(base::Error::Sys("dial unix " + path + ": connect", errno));
    if (!WaitFor(fd.get(), POLLOUT, timeout)) return base::Failf("dial unix {}: i/o timeout", path);
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::Fail(base::Error::Sys("dial unix " + path + ": connect", err));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// A directory that only this account can enter: owned by the real user, not a link, no group or
// other permission.
bool PrivateDir(const std::string& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

std::string IdentityText(int code) {
  std::string out = "Port helper is running, but could not verify the monitoring service";
  if (code != 0) out += fmt::format(" (verification code {})", code);
  return out + ". Reopen the latest Vellastone from Applications and repair port access";
}

// The identity refusal carried by a helper answer, if it is one.
std::optional<int> BindingIdentityCode(std::string_view answer) {
  if (answer == "error:unauthorized") return 0;
  constexpr std::string_view prefix = "error:unauthorized:";
  if (!answer.starts_with(prefix)) return std::nullopt;
  std::string_view digits = answer.substr(prefix.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int32_t code = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return code;
}

base::Result<base::Fd> BoundFile(const std::string& request, const std::string& data_dir) {
  auto conn = ConnectUnix(base::JoinPath(data_dir, "binding.sock"), milliseconds(1000));
  if (!conn) return base::Fail(conn.error());
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(3000);
  auto left = [&] {
    return std::max(milliseconds(0),
                    std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  const std::string line = request + "\n";
  if (!WaitFor(conn->get(), POLLOUT, left())) return base::Fail("port helper: i/o timeout");
  if (::send(conn->get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return base::Fail(base::Error::Sys("port helper: write", errno));
  }
  if (!WaitFor(conn->get(), POLLIN, left())) return base::Fail("port helper: i/o timeout");
  auto received = base::ReceiveMessage(conn->get(), 128, 128);
  if (!received) return base::Fail(received.error().Wrap("port helper"));
  std::vector<base::Fd>& fds = received->fds;
  const bool truncated = received->truncated;
  const std::string_view answer = received->data;
  if (!truncated && fds.empty() && answer == "error:address-in-use") {
    return base::Fail(base::Error::Sys(EADDRINUSE));
  }
  if (fds.empty()) {
    if (auto code = BindingIdentityCode(answer)) return base::Fail(IdentityText(*code));
    if (answer == "error:policy-denied") {
      return base::Fail("port not approved; update standard port access for the current network");
    }
  }
  if (truncated || fds.size() != 1) return base::Fail("invalid bound socket");
  return std::move(fds.front());
}

base::Result<base::Fd> Listen(const std::string& address, const std::string& data_dir, bool udp) {
  auto direct = base::Listen(address, udp);
  if (direct || direct.error().Sys() == EADDRINUSE) return direct;
  auto helped = BoundFile(udp ? "udp " + address : address, data_dir);
  if (helped) return helped;
  if (helped.error().Sys() == EADDRINUSE) return helped;
  return base::Fail(base::Error(direct.error().Message() + "; port helper: " + helped.error().Message(),
                                direct.error().Sys()));
}

}  // namespace

std::string IPCPath(const std::string& data_dir) {
  const std::string d = ResolvedDir(data_dir);
  const std::string normal = base::JoinPath(d, "service.sock");
  if (normal.size() < 100) return normal;
  const std::string digest = base::HexEncode(base::Sha256(d).substr(0, 12));
  const std::string earlier = fmt::format("/tmp/orlenquist-{}-{}/service.sock", ::getuid(), digest);
  struct stat st {};
  if (::lstat(earlier.c_str(), &st) == 0) return earlier;
  return fmt::format("/tmp/vellastone-{}-{}/service.sock", ::getuid(), digest);
}

std::string ProfileIdentity(const std::string& dir) { return base::Sha256Hex(ResolvedDir(dir)); }

void OwnedIPC::Close() {
  if (closed_) return;
  closed_ = true;
  listener_.reset();
  ::unlink(path_.c_str());
  lock_.Release();
}

base::Result<OwnedIPC> ListenIPC(const std::string& data_dir) {
  OwnedIPC ipc;
  ipc.path_ = IPCPath(data_dir);
  const std::string dir = base::DirName(ipc.path_);
  VS_TRY(base::MkdirAll(dir, 0700));
  VS_TRY(base::Lstat(dir));
  if (!PrivateDir(dir)) return base::Fail(std::string(kSharedDirectoryRefusal));
  auto lock = instance::Lock(base::JoinPath(dir, "service-ipc.lock"));
  if (!lock) return base::Fail(lock.error());
  if (auto probe = ConnectUnix(ipc.path_, milliseconds(1000))) return base::Fail("Vellastone is already running");
  ::unlink(ipc.path_.c_str());
  sockaddr_un addr{};
  if (!FillUnixAddress(ipc.path_, addr)) return base::Failf("listen unix {}: socket path too long", ipc.path_);
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::Error::Sys("listen unix " + ipc.path_ + ": socket", errno));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::Error::Sys("listen unix " + ipc.path_ + ": bind", errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0 || ::chmod(ipc.path_.c_str(), 0600) != 0) {
    const int err = errno;
    ::unlink(ipc.path_.c_str());
    return base::Fail(base::Error::Sys("listen unix " + ipc.path_, err));
  }
  ipc.listener_ = std::move(fd);
  ipc.lock_ = std::move(*lock);
  ipc.closed_ = false;
  return ipc;
}

base::Result<std::string> PrivateIPCPath(const std::string& data_dir) {
  const std::string path = IPCPath(data_dir);
  struct stat st {};
  if (!PrivateDir(base::DirName(path)) || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
      st.st_uid != ::getuid()) {
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
      return base::Fail(base::Error::Sys("dial unix " + path + ": connect", ENOENT));
    }
    return base::Fail("the local API socket is not private to this account");
  }
  return path;
}

base::Result<base::Fd> DialIPC(const std::string& data_dir, milliseconds timeout) {
  auto path = PrivateIPCPath(data_dir);
  if (!path) return std::unexpected(path.error());
  return ConnectUnix(*path, timeout);
}

base::Result<base::Fd> ListenTCP(const std::string& address, const std::string& data_dir) {
  return Listen(address, data_dir, false);
}

base::Result<base::Fd> ListenUDP(const std::string& address, const std::string& data_dir) {
  return Listen(address, data_dir, true);
}

std::expected<void, BindingFailure> CheckBindingHelper(const std::string& data_dir) {
  auto fail = [](std::string text) { return std::unexpected(BindingFailure{base::Error(std::move(text))}); };
  auto conn = ConnectUnix(base::JoinPath(data_dir, "binding.sock"), milliseconds(1000));
  if (!conn) return fail("Port helper is not running. Repair standard port access");
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(8000);
  const std::string request = "check\n";
  if (::send(conn->get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return std::unexpected(BindingFailure{base::Error::Sys("port helper: write", errno)});
  }
  std::string answer;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitFor(conn->get(), POLLIN, left)) {
      return fail("Port helper did not verify access. Repair standard port access from the installed app");
    }
    char buf[64];
    const ssize_t n = ::read(conn->get(), buf, 64 - answer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Port helper did not verify access. Repair standard port access from the installed app");
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
    if (answer.size() >= 64) break;
  }
  if (auto code = BindingIdentityCode(answer)) {
    return std::unexpected(BindingFailure{base::Error(IdentityText(*code)), true, *code});
  }
  if (answer == "ready") return {};
  return fail("Port helper did not return a valid verification response. Repair standard port access");
}

}  // namespace core
