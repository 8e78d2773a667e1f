#include "apple-remote-desktop/ard.h"

#include <gtest/gtest.h>

#include "sdk/event.h"
#include "testkit/conversation.h"

namespace ard {
namespace {

using testkit::Conversation;

TEST(AppleRemoteDesktop, ReportsWhatWasSentThenDisconnects) {
  Conversation c(Step, {{"hostname", "mac-mini"}});
  // The service records the connection itself; a second connection event would double it.
  sdk::Output out = c.Connect();
  EXPECT_TRUE(out.events.empty());
  EXPECT_FALSE(out.close);
  out = c.Send(std::string(10, '\x01'));
  EXPECT_EQ(out.events, std::vector<sdk::Event>{sdk::NewEvent(
                            "access.interaction", "query", "Sent data to Apple remote management",
                            "input_bytes=10; protocol=opaque; payload not retained; no commands executed")});
  EXPECT_TRUE(out.close);
  EXPECT_EQ(out.data, "");
  EXPECT_EQ(out.events[0].severity, "medium");
}

TEST(AppleRemoteDesktop, ObservesDatagramsWithoutAnswering) {
  struct Case {
    size_t bytes;
    std::vector<sdk::Event> events;
  };
  const Case cases[] = {
      {0, {}},
      {8192, {sdk::NewEvent("service.probe", "query", "Probed an Apple remote-management port",
                            "input_bytes=8192; protocol=opaque; payload not retained; no commands executed")}},
      {9000, {sdk::NewEvent("protocol.unsupported", "protocol-error", "Oversized Apple remote-management input",
                            "input limit exceeded; payload discarded")}},
  };
  for (const Case& tc : cases) {
    Conversation c(Step);
    const sdk::Output out = c.Datagram(std::string(tc.bytes, 'x'));
    EXPECT_EQ(out.data, "") << tc.bytes;
    EXPECT_EQ(out.events, tc.events) << tc.bytes;
  }
}

TEST(AppleRemoteDesktop, OtherKindsCloseAndTheSelfTestIsEmpty) {
  Conversation c(Step);
  const sdk::Output empty = c.Send("");
  EXPECT_TRUE(empty.events.empty() && !empty.close);
  sdk::Input in;
  in.kind = sdk::kCallCommand;
  in.data = sdk::Bytes("ls");
  const sdk::Output other = c.Call(in);
  EXPECT_TRUE(other.close && other.events.empty());
  const sdk::Output test = c.Test();
  EXPECT_TRUE(test.events.empty() && test.data.empty() && !test.close);
}

}  // namespace
}  // namespace ard
