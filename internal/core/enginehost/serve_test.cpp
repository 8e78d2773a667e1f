// Whole sessions through the real worker and the test engine, with real clients on loopback.
#include <signal.h>

#include <gtest/gtest.h>

#include "core/enginehost/host_fixture.h"

namespace core {
namespace {

using std::chrono::seconds;

TEST_F(HostTest, ServesAnEchoSessionAndRecordsItsEvents) {
  Host();
  const int port = Listen(TestModule("echo", {{"banner", "hello\r\n"}}));
  Client c(port);
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.Read(7), "hello\r\n");
  ASSERT_TRUE(c.Send("ping"));
  EXPECT_EQ(c.Read(4), "ping");
  c.ShutdownWrite();
  EXPECT_TRUE(c.Closed());
  EXPECT_EQ(Results(1), std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace core
