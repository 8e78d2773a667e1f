#include "base/net.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.h"

namespace base {
namespace {

TEST(SocketAddress, ParsesAndWritesBothFamilies) {
  for (const char* text : {"192.0.2.1:80", "[2001:db8::1]:8080", "0.0.0.0:0"}) {
    auto a = SocketAddress::Parse(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(a->String(), text);
  }
  EXPECT_EQ(SocketAddress::Parse(":21")->String(), "0.0.0.0:21");
  EXPECT_EQ(SocketAddress::Parse("192.0.2.1").error().Message(), "address 192.0.2.1: missing port in address");
  EXPECT_EQ(SocketAddress::Parse("192.0.2.1:65536").error().Message(), "address 192.0.2.1:65536: invalid port");
  EXPECT_EQ(SocketAddress::Parse("router:80").error().Message(), "address router:80: not an IP address");
  EXPECT_EQ(HostOfAddress("[::1]:22"), "::1");
  EXPECT_EQ(HostOfAddress("192.0.2.1:80"), "192.0.2.1");
}

TEST(SocketAddress, OfAConnectedSocket) {
  Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto any = SocketAddress::Parse("127.0.0.1:0");
  ASSERT_EQ(bind(listener.get(), any->get(), any->len), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  const SocketAddress local = SocketAddress::Local(listener.get());
  Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(connect(client.get(), local.get(), local.len), 0);
  EXPECT_EQ(SocketAddress::Peer(client.get()).String(), local.String());
  EXPECT_EQ(SocketAddress::Peer(listener.get()).String(), "");
}

// Descriptors travel with the message's bytes; those that do not fit the receiver's room are
// lost and reported, and the ones that did arrive are owned by the message.
// A client is gone once its connection failed or it left without a byte waiting unread; one that
// shut down its sending side after its request is still there to be answered.
TEST(PeerGone, AClientThatSentBytesBeforeItsFinIsStillThere) {
  Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto any = SocketAddress::Parse("127.0.0.1:0");
  ASSERT_EQ(bind(listener.get(), any->get(), any->len), 0);
  ASSERT_EQ(listen(listener.get(), 8), 0);
  const SocketAddress local = SocketAddress::Local(listener.get());
  enum class End { kNone, kFin, kReset };
  const struct {
    const char* name;
    std::string sent;
    End end;
    bool gone;
  } cases[] = {
      {"open and silent", "", End::kNone, false},
      {"open after its request", "PING\r\n", End::kNone, false},
      {"a FIN without a word", "", End::kFin, true},
      {"a FIN after its request", "AUTH admin guess\r\n", End::kFin, false},
      {"a reset", "", End::kReset, true},
      {"a reset after its request", "PING\r\n", End::kReset, true},
  };
  for (const auto& c : cases) {
    Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(client.get(), local.get(), local.len), 0);
    Fd server(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(server);
    if (!c.sent.empty()) {
      ASSERT_EQ(send(client.get(), c.sent.data(), c.sent.size(), 0), static_cast<ssize_t>(c.sent.size()));
    }
    if (c.end == End::kFin) {
      ASSERT_EQ(shutdown(client.get(), SHUT_WR), 0);
    }
    if (c.end == End::kReset) {
      const linger abort{1, 0};
      ASSERT_EQ(setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
      client.reset();
    }
    // What the client did reaches the server's socket at once on loopback; a moment for safety.
    usleep(20000);
    EXPECT_EQ(PeerGone(server.get()), c.gone) << c.name;
    // Asking does not take what the client sent.
    if (!c.sent.empty() && c.end != End::kReset) {
      char buf[64];
      EXPECT_EQ(recv(server.get(), buf, sizeof buf, MSG_DONTWAIT), static_cast<ssize_t>(c.sent.size())) << c.name;
    }
  }
}

TEST(Message, CarriesDescriptors) {
  int pair[2], pipe_fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  Fd a(pair[0]), b(pair[1]), r(pipe_fds[0]), w(pipe_fds[1]);

  ASSERT_TRUE(SendMessage(a.get(), "ok", std::vector<int>{w.get()}));
  auto one = ReceiveMessage(b.get(), 16, CMSG_SPACE(sizeof(int)));
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(one->data, "ok");
  EXPECT_FALSE(one->truncated);
  ASSERT_EQ(one->fds.size(), 1u);
  EXPECT_EQ(fcntl(one->fds[0].get(), F_GETFD), FD_CLOEXEC);
  ASSERT_EQ(write(one->fds[0].get(), "x", 1), 1);  // the same pipe
  char c = 0;
  ASSERT_EQ(read(r.get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');

  // Room for two descriptors (the space for one, rounded up), three sent.
  ASSERT_TRUE(SendMessage(a.get(), "three", std::vector<int>{r.get(), w.get(), r.get()}));
  auto cut = ReceiveMessage(b.get(), 16, CMSG_SPACE(sizeof(int)));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->data, "three");
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->fds.size(), 2u);

  ASSERT_TRUE(SendMessage(a.get(), "plain"));
  auto plain = ReceiveMessage(b.get(), 3, 0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->data, "pla");
  EXPECT_TRUE(plain->fds.empty());

  a.reset();
  auto end = ReceiveMessage(b.get(), 16, 0);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->data, "in");
  end = ReceiveMessage(b.get(), 16, 0);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->data, "");
  auto closed = SendMessage(b.get(), "late");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Sys(), EPIPE);
}

// A socket bound to every address of its family learns which one each datagram was sent to once
// it asks; the length is the datagram's own, also when the buffer cut it short.
TEST(Datagram, TellsWhereItWasSent) {
  for (const auto& [any, to] : {std::pair{"0.0.0.0:0", "127.0.0.3"}, std::pair{"[::]:0", "::1"}}) {
    SCOPED_TRACE(to);
    auto listener = Listen(any, true);
    ASSERT_TRUE(listener) << listener.error().Message();
    const std::string local = SocketAddress::Local(listener->get()).String();
    const std::string target = JoinHostPort(to, std::stoi(local.substr(local.rfind(':') + 1)));
    auto send = [&](std::string_view data) {
      auto dest = SocketAddress::Parse(target);
      ASSERT_TRUE(dest);
      auto client = Listen(JoinHostPort(to, 0), true);
      ASSERT_TRUE(client);
      ASSERT_EQ(::sendto(client->get(), data.data(), data.size(), 0, dest->get(), dest->len),
                static_cast<ssize_t>(data.size()));
    };
    char buffer[4];
    send("first");
    auto plain = ReceiveDatagram(listener->get(), buffer);
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_EQ(plain->destination.String(), local);

    ASSERT_TRUE(ReceiveDestinations(listener->get()));
    send("second one");
    auto told = ReceiveDatagram(listener->get(), buffer);
    ASSERT_TRUE(told) << told.error().Message();
    EXPECT_EQ(told->size, 10u);
    EXPECT_EQ(std::string_view(buffer, sizeof buffer), "seco");
    EXPECT_EQ(told->destination.String(), target);
    EXPECT_EQ(HostOfAddress(told->from.String()), to);

    auto none = ReceiveDatagram(listener->get(), buffer, MSG_DONTWAIT);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Sys(), EAGAIN);
  }
}

}  // namespace
}  // namespace base
