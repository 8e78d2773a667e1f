#include "binder/protocol.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <openssl/evp.h>

#include "base/net.h"
#include "base/strings.h"

namespace binder {
namespace {

using Clock = std::chrono::steady_clock;

// The most that a caller may send after its request before the helper closes on it.
constexpr size_t kMaxDiscard = 4096;

// Bounds the next blocking read (SO_RCVTIMEO) or write (SO_SNDTIMEO) on fd by the time left
// before the deadline: the socket's time-out is set to what remains, so a caller that trickles
// its bytes gets no more time than one that sends nothing. False when the time is up.
bool Bound(int fd, int option, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;  // a zero time-out would mean none at all
  const timeval tv{static_cast<time_t>(left.count() / 1'000'000), static_cast<suseconds_t>(left.count() % 1'000'000)};
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Sends text, with fd passed along when it is not -1, in one message. A vanished caller is not
// a signal: the helper keeps serving.
void Reply(int conn, std::string_view text, Clock::time_point deadline, int fd = -1) {
  if (!Bound(conn, SO_SNDTIMEO, deadline)) return;
  (void)base::SendMessage(conn, text, fd >= 0 ? std::span<const int>(&fd, 1) : std::span<const int>());
}

// The request line without its "\n", read one byte at a time so that nothing beyond it is
// taken; nothing when the line is not complete within kMaxRequest bytes, the caller closes or
// the deadline passes.
std::optional<std::string> ReadRequest(int conn, Clock::time_point deadline) {
  std::string line;
  while (line.size() < kMaxRequest) {
    if (!Bound(conn, SO_RCVTIMEO, deadline)) return std::nullopt;
    char c;
    const ssize_t n = ::read(conn, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

// The bound socket for an approved request: a listening TCP socket, or a UDP socket for
// "udp " and the address. The error keeps the system's error number.
base::Result<base::Fd> BindRequested(std::string_view request) {
  const bool udp = request.starts_with("udp ");
  if (udp) request.remove_prefix(4);
  auto address = base::SocketAddress::Parse(request);
  if (!address) return std::unexpected(address.error());
  base::Fd fd(::socket(address->Family(), (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::Error::Sys("socket", errno));
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, udp ? SO_BROADCAST : SO_REUSEADDR, &one, sizeof one) != 0) {
    return base::Fail(base::Error::Sys("setsockopt", errno));
  }
  if (::bind(fd.get(), address->get(), address->len) != 0) return base::Fail(base::Error::Sys("bind", errno));
  // The kernel caps the backlog at net.core.somaxconn, the largest the system allows.
  if (!udp && ::listen(fd.get(), INT_MAX) != 0) return base::Fail(base::Error::Sys("listen", errno));
  return fd;
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The SHA-256 of fd's contents as lower-case hexadecimal digits; nothing on a read error or
// when kMaxExecutable bytes or more arrive.
std::optional<std::string> ExecutableDigest(int fd) {
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::unique_ptr<char[]> buf(new char[1 << 18]);
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), std::min<size_t>(1 << 18, kMaxExecutable - total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    total += static_cast<size_t>(n);
    if (total >= kMaxExecutable) return std::nullopt;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return std::nullopt;
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

// One reply, or none, to the caller on conn; returns the deadline of the exchange.
Clock::time_point Respond(int c, const BindPolicy& policy) {
  const auto authentication_deadline = Clock::now() + kAuthenticationTime;
  if (auto who = Authenticate(c, policy); !who) {
    Reply(c, IdentityErrorReply(who.error()), authentication_deadline);
    return authentication_deadline;
  }
  const auto deadline = Clock::now() + kRequestTime;
  const auto request = ReadRequest(c, deadline);
  if (!request) return deadline;
  if (*request == "check") {
    Reply(c, "ready", deadline);
  } else if (std::find(policy.addresses.begin(), policy.addresses.end(), *request) == policy.addresses.end()) {
    Reply(c, "error:policy-denied", deadline);
  } else if (auto bound = BindRequested(*request)) {
    // The helper keeps nothing it passed on: the bound socket closes here, the caller's copy
    // stays.
    Reply(c, "ok", deadline, bound->get());
  } else if (bound.error().Sys() == EADDRINUSE) {
    Reply(c, "error:address-in-use", deadline);
  }
  return deadline;
}

// Marks the end of the reply and waits, until the deadline, for the caller to close its end,
// dropping what it sends meanwhile. Closing first would race the caller: a request line that
// arrives after the close fails its write, and bytes left unread at the close turn the end of
// the connection into a reset, which a caller reading to the end takes for a failure. Both hit
// the refusal, which goes out before the request is read.
void Linger(int conn, Clock::time_point deadline) {
  ::shutdown(conn, SHUT_WR);
  char buf[512];
  for (size_t total = 0; total < kMaxDiscard && Bound(conn, SO_RCVTIMEO, deadline);) {
    const ssize_t n = ::read(conn, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    total += static_cast<size_t>(n);
  }
}

}  // namespace

base::Status Authenticate(int conn, const BindPolicy& policy) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer ||
      static_cast<int64_t>(peer.uid) != policy.uid) {
    return base::Fail("unapproved binder peer");
  }
  // Both tests go through the peer's own executable link: a file deleted or replaced since the
  // caller started reads as "<path> (deleted)", one changed in place fails the digest.
  const std::string exe = "/proc/" + std::to_string(peer.pid) + "/exe";
  char target[PATH_MAX];
  const ssize_t n = ::readlink(exe.c_str(), target, sizeof target);
  if (n < 0 || static_cast<size_t>(n) >= sizeof target ||
      std::string_view(target, static_cast<size_t>(n)) != policy.clientExecutable) {
    return base::Fail("unapproved binder executable");
  }
  base::Fd file(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return base::Fail(base::Error::Sys("open " + exe, errno));
  const auto digest = ExecutableDigest(file.get());
  if (!digest || *digest != policy.clientSha256) return base::Fail("binder executable signature changed");
  return {};
}

std::string IdentityErrorReply(const base::Error&) { return "error:unauthorized"; }

void ServeConnection(base::Fd conn, const BindPolicy& policy) { Linger(conn.get(), Respond(conn.get(), policy)); }

}  // namespace binder
