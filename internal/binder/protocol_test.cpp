#include "binder/protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/file.h"
#include "base/net.h"
#include "base/process.h"

namespace binder {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback address of these tests' own, clear of other tests' listeners.
constexpr char kTCP[] = "127.23.0.1:80";
constexpr char kUDP[] = "udp 127.23.0.1:53";

struct Answer {
  std::string text;
  std::vector<base::Fd> fds;
  Clock::duration took{};
  bool reset = false;  // the connection ended in an error rather than an orderly close
};

// This test program is the approved client: the other end of a socket pair is this process.
BindPolicy OwnPolicy() {
  BindPolicy p;
  p.uid = getuid();
  p.gid = getgid();
  p.addresses = {kTCP, kUDP};
  auto exe = base::ExecutablePath();
  EXPECT_TRUE(exe);
  p.clientExecutable = exe ? *exe : "";
  auto bytes = base::ReadFileLimited("/proc/self/exe", 1 << 30, "too large");
  EXPECT_TRUE(bytes);
  p.clientSha256 = bytes ? base::Sha256Hex(*bytes) : "";
  return p;
}

// Serves one connection with the policy while the client sends `request` (then half-closes
// when asked), and collects everything the helper sends until it closes.
class Exchange {
 public:
  explicit Exchange(const BindPolicy& policy) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    client_.reset(pair[0]);
    server_ = std::thread([fd = pair[1], policy] { ServeConnection(base::Fd(fd), policy); });
  }
  ~Exchange() {
    if (server_.joinable()) server_.join();
  }
  bool Send(std::string_view bytes) {
    return send(client_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  void CloseWrite() { shutdown(client_.get(), SHUT_WR); }

  Answer Receive() {
    Answer a;
    const auto start = Clock::now();
    for (;;) {
      auto m = base::ReceiveMessage(client_.get(), 256, CMSG_SPACE(sizeof(int) * 4));
      if (!m || m->data.empty()) {
        a.reset = !m;
        break;
      }
      a.text += m->data;
      for (base::Fd& fd : m->fds) a.fds.push_back(std::move(fd));
    }
    a.took = Clock::now() - start;
    // Done, as a caller is once the helper's reply has ended.
    shutdown(client_.get(), SHUT_RDWR);
    server_.join();
    return a;
  }

 private:
  base::Fd client_;
  std::thread server_;
};

Answer Ask(const BindPolicy& policy, std::string_view bytes) {
  Exchange x(policy);
  EXPECT_TRUE(x.Send(bytes));
  return x.Receive();
}

int SocketOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

TEST(Protocol, RequestLines) {
  const BindPolicy policy = OwnPolicy();
  const std::string longest(127, 'x');
  struct Case {
    std::string sent;
    std::string reply;
  } cases[] = {
      {"check\n", "ready"},
      {"check\nmore bytes after the line", "ready"},
      {"check\r\n", "error:policy-denied"},
      {"CHECK\n", "error:policy-denied"},
      {"127.23.0.1:080\n", "error:policy-denied"},
      {" 127.23.0.1:80\n", "error:policy-denied"},
      {"UDP 127.23.0.1:53\n", "error:policy-denied"},
      {"udp  127.23.0.1:53\n", "error:policy-denied"},
      {"\n", "error:policy-denied"},
      {longest + "\n", "error:policy-denied"},  // 128 bytes with its line end: read
      {longest + "x\n", ""},                    // the line end is the 129th byte: dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    Answer a = Ask(policy, c.sent);
    EXPECT_EQ(a.text, c.reply);
    EXPECT_TRUE(a.fds.empty());
    EXPECT_FALSE(a.reset);
  }
  // A line that the caller ends without its line end gets nothing.
  Exchange x(policy);
  ASSERT_TRUE(x.Send("check"));
  x.CloseWrite();
  EXPECT_EQ(x.Receive().text, "");
}

TEST(Protocol, ApprovedAddressesComeBackBound) {
  const BindPolicy policy = OwnPolicy();
  Answer tcp = Ask(policy, std::string(kTCP) + "\n");
  EXPECT_EQ(tcp.text, "ok");
  ASSERT_EQ(tcp.fds.size(), 1u);
  const int listener = tcp.fds[0].get();
  EXPECT_EQ(base::SocketAddress::Local(listener).String(), kTCP);
  EXPECT_EQ(SocketOption(listener, SOL_SOCKET, SO_ACCEPTCONN), 1);
  EXPECT_EQ(SocketOption(listener, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(SocketOption(listener, SOL_SOCKET, SO_DOMAIN), AF_INET);

  // The same address again while the first socket is held.
  Answer again = Ask(policy, std::string(kTCP) + "\n");
  EXPECT_EQ(again.text, "error:address-in-use");
  EXPECT_TRUE(again.fds.empty());

  // The passed socket serves: a connection to it is accepted.
  base::Fd peer(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto address = base::SocketAddress::Parse(kTCP);
  ASSERT_TRUE(address);
  ASSERT_EQ(connect(peer.get(), address->get(), address->len), 0);
  base::Fd accepted(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(accepted);

  Answer udp = Ask(policy, std::string(kUDP) + "\n");
  EXPECT_EQ(udp.text, "ok");
  ASSERT_EQ(udp.fds.size(), 1u);
  EXPECT_EQ(base::SocketAddress::Local(udp.fds[0].get()).String(), "127.23.0.1:53");
  EXPECT_EQ(SocketOption(udp.fds[0].get(), SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
  EXPECT_EQ(SocketOption(udp.fds[0].get(), SOL_SOCKET, SO_BROADCAST), 1);

  // The helper keeps none of them: once the caller closes its copy the port is free again.
  tcp.fds.clear();
  accepted.reset();
  Answer after = Ask(policy, std::string(kTCP) + "\n");
  EXPECT_EQ(after.text, "ok");
  EXPECT_EQ(after.fds.size(), 1u);
}

TEST(Protocol, AddressesThatCannotBeBoundCloseWithoutAReply) {
  BindPolicy policy = OwnPolicy();
  // 192.0.2.1 is no address of this machine; the second entry never parses.
  policy.addresses = {"192.0.2.1:80", "udp 192.0.2.1:53", "no-port"};
  for (const char* request : {"192.0.2.1:80\n", "udp 192.0.2.1:53\n", "no-port\n"}) {
    SCOPED_TRACE(request);
    Answer a = Ask(policy, request);
    EXPECT_EQ(a.text, "");
    EXPECT_TRUE(a.fds.empty());
  }
}

TEST(Protocol, CallersOtherThanTheApprovedProgramAreRefusedBeforeTheyAsk) {
  const BindPolicy own = OwnPolicy();
  struct Case {
    const char* name;
    BindPolicy policy;
  } cases[] = {
      {"another account", [&] {
         BindPolicy p = own;
         p.uid = own.uid + 1;
         return p;
       }()},
      {"another executable", [&] {
         BindPolicy p = own;
         p.clientExecutable += ".old";
         return p;
       }()},
      {"a changed executable", [&] {
         BindPolicy p = own;
         p.clientSha256[0] = p.clientSha256[0] == '0' ? '1' : '0';
         return p;
       }()},
      {"the digest in upper case", [&] {
         BindPolicy p = own;
         for (char& c : p.clientSha256) c = static_cast<char>(toupper(c));
         return p;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The refusal comes before the request is read; the caller still reads it to an orderly
    // end of the connection.
    Answer a = Ask(c.policy, "check\n");
    EXPECT_EQ(a.text, "error:unauthorized");
    EXPECT_TRUE(a.fds.empty());
    EXPECT_FALSE(a.reset);
  }
}

// A caller that sends nothing, or trickles bytes without a line end, is dropped when the
// request's time is up, whatever it does.
TEST(Protocol, SlowCallersAreDroppedWhenTheirTimeIsUp) {
  const BindPolicy policy = OwnPolicy();
  {
    Exchange silent(policy);
    Answer a = silent.Receive();
    EXPECT_EQ(a.text, "");
    EXPECT_GE(a.took, kRequestTime - 100ms);
    EXPECT_LT(a.took, kAuthenticationTime);
  }
  Exchange trickle(policy);
  std::thread sender([&] {
    for (int i = 0; i < 6 && trickle.Send("c"); ++i) std::this_thread::sleep_for(900ms);
  });
  Answer a = trickle.Receive();
  sender.join();
  EXPECT_EQ(a.text, "");
  EXPECT_LT(a.took, kRequestTime + 1500ms);
}

}  // namespace
}  // namespace binder
