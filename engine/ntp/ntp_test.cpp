#include "ntp/ntp.h"

#include <gtest/gtest.h>

#include "sdk/event.h"
#include "sdk/system.h"
#include "testkit/conversation.h"

namespace ntp {
namespace {

using testkit::Conversation;

// 2023-11-14T22:13:20.5Z.
int64_t FixedClock() { return int64_t{1700000000} * 1000000000 + 500000000; }

std::string Bytes(std::initializer_list<int> head, size_t size) {
  std::string out(size, '\0');
  size_t i = 0;
  for (int b : head) out[i++] = static_cast<char>(b);
  return out;
}

std::string ClientRequest(int first, int poll, size_t size = 48) {
  std::string d = Bytes({first, 0, poll, 0xEC}, size);
  for (size_t i = 40; i < 48 && i < size; ++i) d[i] = static_cast<char>(0xA0 + i - 40);
  return d;
}

sdk::Event Ev(std::string_view detection, std::string_view summary, std::string_view evidence) {
  return sdk::NewEvent(detection, "query", summary, evidence);
}

class NTP : public ::testing::Test {
 protected:
  void SetUp() override { sdk::SetClock(FixedClock); }
  void TearDown() override { sdk::SetClock(nullptr); }
  Conversation c{Step};
};

TEST_F(NTP, AnswersClientsAsAnUnsynchronizedServer) {
  const sdk::Output out = c.Datagram(ClientRequest(0x23, 2));  // version 4, mode 3
  const std::string want = std::string("\xE4\x10\x04\xF6", 4) + std::string(4, '\0') + std::string("\x00\x01\x00\x00", 4) +
                           std::string(12, '\0') + "\xA0\xA1\xA2\xA3\xA4\xA5\xA6\xA7" +
                           std::string("\xE8\xFE\x6F\x80\x80\x00\x00\x00", 8) +
                           std::string("\xE8\xFE\x6F\x80\x80\x00\x00\x00", 8);
  EXPECT_EQ(out.data, want);
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0], Ev("service.probe", "Requested the network time",
                              "NTPv4 client request; poll_exponent=2; response_mode=server; leap=unsynchronized; "
                              "stratum=16; response_bytes=48"));
  // Version 3 is answered as version 3; the poll exponent is clamped from above too.
  const sdk::Output v3 = c.Datagram(ClientRequest(0x1B, 30));
  EXPECT_EQ(v3.data.substr(0, 3), "\xDC\x10\x11");
  EXPECT_EQ(c.Datagram(ClientRequest(0x1B, -6)).data[2], 4);
}

TEST_F(NTP, ReportsControlAndPrivateQueriesWithoutAnswering) {
  struct Case {
    const char* name;
    std::string datagram;
    sdk::Event event;
  };
  const Case cases[] = {
      {"read variables", Bytes({0x26, 0x02, 0x00, 0x07, 0, 0, 0x00, 0x09, 0, 0, 0, 4}, 16),
       Ev("service.probe", "Queried network time service information",
          "NTPv4 mode=6 opcode=2 sequence=7 association=9 data_bytes=4; control operations unsupported; "
          "no response or changes")},
      {"write variables", Bytes({0x1E, 0x03, 0x00, 0x01}, 12),
       Ev("access.interaction", "Attempted a network time control operation",
          "NTPv3 mode=6 opcode=3 sequence=1 association=0 data_bytes=0; control operations unsupported; "
          "no response or changes")},
      {"monitor list", Bytes({0x1F, 0x00, 0x03, 0x2A, 0x00, 0x01, 0x00, 0x04}, 12),
       Ev("access.interaction", "Requested the time service's recent client list",
          "NTPv3 mode=7 implementation=3 opcode=42 items=1 item_bytes=4; private control unsupported; "
          "no response or client list")},
      {"peer list", Bytes({0x27, 0x00, 0x03, 0x00}, 8),
       Ev("access.interaction", "Attempted a private network time control operation",
          "NTPv4 mode=7 implementation=3 opcode=0 items=0 item_bytes=0; private control unsupported; "
          "no response or client list")},
  };
  for (const Case& tc : cases) {
    const sdk::Output out = c.Datagram(tc.datagram);
    EXPECT_EQ(out.data, "") << tc.name;
    EXPECT_EQ(out.events, std::vector<sdk::Event>{tc.event}) << tc.name;
  }
}

TEST_F(NTP, RefusesWhatIsNotAWellFormedRequest) {
  struct Case {
    std::string datagram;
    const char* reason;
  };
  const Case cases[] = {
      {"", "invalid packet size"},
      {std::string(513, '\x23'), "invalid packet size"},
      {ClientRequest(0x13, 4), "supported versions are 3 and 4"},              // version 2
      {Bytes({0x17, 0x00, 0x03, 0x2A}, 48), "supported versions are 3 and 4"},  // version 2 monitor list
      {ClientRequest(0x23, 4, 56), "only the 48-byte client header is supported"},
      {ClientRequest(0x24, 4), "only client requests and control observations are supported"},  // mode 4
      {Bytes({0x26, 0x82}, 12), "invalid control request"},
      {Bytes({0x26, 0x02}, 11), "invalid control request"},
      {Bytes({0x26, 0x02, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0}, 12), "invalid control data length"},
      {Bytes({0x26, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, 16), "invalid control data length"},
      {Bytes({0x26, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xD5}, 500), "invalid control data length"},
      {Bytes({0x67, 0x00, 0x03, 0x2A}, 8), "invalid private control request"},
      {Bytes({0x27, 0x01, 0x03, 0x2A}, 8), "invalid private control request"},
      {Bytes({0x27, 0x00, 0x03, 0x2A, 0x10, 0x00}, 8), "invalid private control data length"},
      {Bytes({0x27, 0x00, 0x03, 0x2A, 0x00, 0x02, 0x00, 0x04}, 15), "invalid private control data length"},
  };
  for (const Case& tc : cases) {
    const sdk::Output out = c.Datagram(tc.datagram);
    EXPECT_EQ(out.data, "") << tc.reason;
    EXPECT_EQ(out.events, std::vector<sdk::Event>{Ev("protocol.unsupported", "Unsupported network time request",
                                                     "datagram_bytes=" + std::to_string(tc.datagram.size()) + "; " +
                                                         tc.reason + "; no response")})
        << tc.reason;
  }
}

TEST_F(NTP, OnlyDatagramsAreServed) {
  const sdk::Output test = c.Test();
  EXPECT_TRUE(test.data.empty() && test.events.empty() && !test.close);
  const sdk::Output stream = c.Connect();
  EXPECT_TRUE(stream.close && stream.events.empty() && stream.data.empty());
}

}  // namespace
}  // namespace ntp
