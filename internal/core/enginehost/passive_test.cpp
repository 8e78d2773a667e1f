#include "core/enginehost/passive.h"

#include <gtest/gtest.h>

#include <future>

#include "base/digest.h"
#include "core/enginehost/host_fixture.h"

namespace core {
namespace {

constexpr const char* kUnavailable = "Data connection unavailable";

class PassiveTest : public ::testing::Test {
 protected:
  PassiveChannel Channel(const std::string& local = "127.0.0.1:2121") {
    return PassiveChannel(local, "127.0.0.1:40000", session_.get_token(), stopped_.Fd());
  }
  static int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

  std::stop_source session_;
  StopFd stopped_{session_.get_token()};
};

TEST_F(PassiveTest, ReceivesAtMost16KiB) {
  for (const size_t size : {size_t{16384}, size_t{16385}}) {
    PassiveChannel ch = Channel();
    const auto listen = ch.Handle("listen", "");
    ASSERT_TRUE(listen.error.empty());
    const std::string data(size, 'd');
    auto sender = std::async(std::launch::async, [&] {
      Client c(PortOf(listen.address));
      c.Send(data);
    });
    const auto r = ch.Handle("receive", "");
    sender.get();
    EXPECT_EQ(r.bytes, static_cast<int64_t>(size));
    if (size == 16384) {
      EXPECT_EQ(r.sha256, base::Sha256Hex(data));
      EXPECT_TRUE(r.error.empty());
    } else {
      EXPECT_EQ(r.error, kUnavailable);
    }
  }
}

TEST_F(PassiveTest, OneListenerServesOneTransfer) {
  PassiveChannel ch = Channel();
  const auto listen = ch.Handle("listen", "");
  EXPECT_EQ(listen.address.rfind("127.0.0.1:", 0), 0u);
  Client c(PortOf(listen.address));
  const std::string data(16384, 's');
  EXPECT_TRUE(ch.Handle("send", data).error.empty());
  EXPECT_EQ(c.Read(1 << 20), data);
  EXPECT_EQ(ch.Handle("send", "more").error, kUnavailable) << "no new listen";
  EXPECT_EQ(ch.Handle("send", std::string(16385, 's')).error, kUnavailable);
}

TEST_F(PassiveTest, OnlyTheClientsAddressMayConnect) {
  PassiveChannel ch = Channel();
  auto listen = ch.Handle("listen", "");
  Client stranger(PortOf(listen.address), "127.0.0.2");
  EXPECT_EQ(ch.Handle("receive", "").error, kUnavailable);
  EXPECT_EQ(ch.Handle("receive", "").error, kUnavailable) << "the engine has to listen again";
  listen = ch.Handle("listen", "");
  Client other_port(PortOf(listen.address));
  other_port.ShutdownWrite();
  const auto r = ch.Handle("receive", "");
  EXPECT_TRUE(r.error.empty()) << r.error;
  EXPECT_EQ(r.bytes, 0);
}

TEST_F(PassiveTest, UnusableRequests) {
  EXPECT_EQ(Channel("0.0.0.0:21").Handle("listen", "").error, kUnavailable);
  EXPECT_EQ(Channel("not-an-address:21").Handle("listen", "").error, kUnavailable);
  PassiveChannel ch = Channel();
  auto listen = ch.Handle("listen", "");
  Client c(PortOf(listen.address));
  EXPECT_EQ(ch.Handle("delete", "").error, "Unsupported data action");
  listen = ch.Handle("listen", "");
  EXPECT_LT(ch.Expiry(), Clock::time_point::max());
  ch.Expire(ch.Expiry());
  EXPECT_EQ(ch.Expiry(), Clock::time_point::max()) << "the listener is closed after its 10 s";
  EXPECT_FALSE(Client(PortOf(listen.address)).Connected());
  EXPECT_TRUE(ch.Handle("close", "").error.empty());
  session_.request_stop();
  EXPECT_EQ(ch.Handle("listen", "").error, kUnavailable);
}

}  // namespace
}  // namespace core
