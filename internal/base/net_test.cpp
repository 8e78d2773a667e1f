#include "base/net.h"

#include <netinet/in.h>
#include <sys/socket.h>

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

}  // namespace
}  // namespace base
