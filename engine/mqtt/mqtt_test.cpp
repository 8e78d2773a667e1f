#include "mqtt/mqtt.h"

#include <gtest/gtest.h>

#include "mqtt/codec.h"
#include "mqtt/topics.h"
#include "testkit/conversation.h"

namespace mqtt {
namespace {

using testkit::Conversation;

const sdk::StringMap kPersona = {{"hostname", "mosquitto"},
                                 {"statusTopic", "home/sensor/status"},
                                 {"statusValue", R"({"online":true,"temperature":21.5})"}};

std::string Str(std::string_view s) { return Uint16Bytes(static_cast<uint16_t>(s.size())) + std::string(s); }

std::string ConnectPacket(uint8_t flags, std::string_view client, std::string_view tail = {}, uint8_t level = 4) {
  return EncodePacket(0x10, Str("MQTT") + std::string{static_cast<char>(level), static_cast<char>(flags), 0, 60} +
                                Str(client) + std::string(tail));
}

std::string Subscribe(uint16_t id, const std::vector<std::string>& filters, char qos = 0) {
  std::string body = Uint16Bytes(id);
  for (const std::string& f : filters) body += Str(f) + std::string(1, qos);
  return EncodePacket(0x82, body);
}

std::string Publish(uint8_t first, std::string_view topic, uint16_t id, std::string_view payload) {
  std::string body = Str(topic);
  if (id) body += Uint16Bytes(id);
  return EncodePacket(first, body + std::string(payload));
}

const std::string kPingreq("\xC0\x00", 2);
const std::string kPingresp("\xD0\x00", 2);
const std::string kAccepted("\x20\x02\x00\x00", 4);

sdk::Event ProtocolError(std::string_view reason) {
  return {"protocol.unsupported", "protocol-error", "Sent an unsupported or malformed MQTT packet", std::string(reason),
          "low"};
}

Conversation Connected() {
  Conversation c(Step, kPersona);
  c.Send(ConnectPacket(0x02, "probe"));
  return c;
}

TEST(MQTT, ConnectsWithAnyCredentials) {
  Conversation c(Step, kPersona);
  const sdk::Output greeting = c.Connect();
  EXPECT_TRUE(greeting.data.empty() && greeting.events.empty() && !greeting.close);
  const sdk::Output out = c.Send(ConnectPacket(0xC2, "sensor-1", Str("admin") + Str("pa\"ss")));
  EXPECT_EQ(out.data, kAccepted);
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0], (sdk::Event{"access.authentication", "authentication", "Connected to the simulated MQTT broker",
                                       R"(MQTT 3.1.1 CONNECT client="sensor-1" username="admin" clean_session=true password="pa\"ss")",
                                       "medium"}));
  EXPECT_FALSE(out.close);
  EXPECT_EQ(c.Send(ConnectPacket(0x02, "again")).events[0], ProtocolError("Duplicate CONNECT"));
}

TEST(MQTT, RefusesConnectsItCannotServe) {
  const std::string client128 = [] {
    std::string s;
    for (int i = 0; i < 128; ++i) s += "\xc3\xa9";
    return s;
  }();
  struct Case {
    const char* name;
    std::string packet;
    std::string reply;
    std::string reason;
  };
  const Case cases[] = {
      {"MQTT 3.1", EncodePacket(0x10, Str("MQIsdp") + std::string("\x03\x02\x00\x3c", 4) + Str("c")), "",
       "Expected MQTT protocol name"},
      {"no level", EncodePacket(0x10, Str("MQTT")), "", "Expected MQTT protocol name"},
      {"no keep-alive", EncodePacket(0x10, Str("MQTT") + "\x04\x02"), "", "Invalid CONNECT flags"},
      {"reserved flag", ConnectPacket(0x03, "c"), "", "Invalid CONNECT flags"},
      {"password without user", ConnectPacket(0x42, "c", Str("p")), "", "Invalid CONNECT flags"},
      {"will QoS without will", ConnectPacket(0x0A, "c"), "", "Invalid CONNECT flags"},
      {"will QoS 3", ConnectPacket(0x1E, "c", Str("t") + Str("w")), "", "Invalid CONNECT flags"},
      {"will topic with a wildcard", ConnectPacket(0x06, "c", Str("a/#") + Str("w")), "", "Invalid will topic"},
      {"short will payload", ConnectPacket(0x06, "c", Str("a") + "\x00\x09"), "", "Invalid will payload"},
      {"client id of 129 characters", ConnectPacket(0x02, client128 + "x"), "", "Invalid client identifier"},
      {"client id with NUL", ConnectPacket(0x02, std::string("a\0b", 3)), "", "Invalid client identifier"},
      {"username not UTF-8", ConnectPacket(0x82, "c", Str("\xff")), "", "Invalid username"},
      {"short password", ConnectPacket(0xC2, "c", Str("u") + "\x00"), "", "Invalid password field"},
      {"trailing bytes", ConnectPacket(0x02, "c", "x"), "", "Unexpected CONNECT trailing bytes"},
      {"flags on CONNECT", EncodePacket(0x11, ""), "", "Invalid fixed-header flags"},
  };
  for (const Case& tc : cases) {
    Conversation c(Step, kPersona);
    const sdk::Output out = c.Send(tc.packet);
    EXPECT_EQ(out.data, tc.reply) << tc.name;
    ASSERT_EQ(out.events.size(), 1u) << tc.name;
    EXPECT_EQ(out.events[0], ProtocolError(tc.reason)) << tc.name;
    EXPECT_TRUE(out.close) << tc.name;
  }
  Conversation ok(Step, kPersona);
  EXPECT_EQ(ok.Send(ConnectPacket(0x02, client128)).data, kAccepted);
}

TEST(MQTT, AnswersRefusedConnectsWithTheirReturnCode) {
  Conversation old(Step, kPersona);
  sdk::Output out = old.Send(ConnectPacket(0x02, "c", {}, 3));
  EXPECT_EQ(out.data, std::string("\x20\x02\x00\x01", 4));
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0], (sdk::Event{"service.probe", "negotiation", "Requested an unsupported MQTT version",
                                       "protocol level=3", "low"}));
  EXPECT_TRUE(out.close);

  Conversation anonymous(Step, kPersona);
  out = anonymous.Send(ConnectPacket(0x00, ""));
  EXPECT_EQ(out.data, std::string("\x20\x02\x00\x02", 4));
  EXPECT_TRUE(out.events.empty());
  EXPECT_TRUE(out.close);

  Conversation early(Step, kPersona);
  out = early.Send(Publish(0x30, "a", 0, "x"));
  EXPECT_EQ(out.events, std::vector<sdk::Event>{ProtocolError("CONNECT is required before other packets")});
  EXPECT_TRUE(out.close);
}

TEST(MQTT, RecordsAndAcknowledgesPublishes) {
  Conversation c = Connected();
  sdk::Output out = c.Send(Publish(0x31, "home/door", 0, "open\xff"));
  EXPECT_EQ(out.data, "");
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0], (sdk::Event{"access.interaction", "publish", "Published a message to the simulated MQTT broker",
                                       "PUBLISH topic=\"home/door\" qos=0 retained=true payload_bytes=5\nopen\xef\xbf\xbd",
                                       "medium"}));
  out = c.Send(Publish(0x32, "a", 7, std::string(3000, 'x')));
  EXPECT_EQ(out.data, std::string("\x40\x02\x00\x07", 4));
  EXPECT_EQ(out.events[0].evidence, "PUBLISH topic=\"a\" qos=1 retained=false payload_bytes=3000\n" + std::string(2048, 'x'));
  out = c.Send(Publish(0x3C, "a", 0x0102, "") + Publish(0x34, "a", 0x0102, ""));
  EXPECT_EQ(out.data, std::string("\x50\x02\x01\x02\x50\x02\x01\x02", 8));
  out = c.Send(EncodePacket(0x62, Uint16Bytes(0x0102)));
  EXPECT_EQ(out.data, std::string("\x70\x02\x01\x02", 4));
  EXPECT_TRUE(out.events.empty());
}

TEST(MQTT, RefusesMalformedPackets) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;
  };
  const Case cases[] = {
      {"QoS 3", Publish(0x36, "a", 1, ""), "Invalid PUBLISH QoS flags"},
      {"QoS 0 with DUP", Publish(0x38, "a", 0, ""), "Invalid PUBLISH QoS flags"},
      {"wildcard topic", Publish(0x30, "a/+", 0, ""), "Invalid publish topic"},
      {"empty topic", Publish(0x30, "", 0, ""), "Invalid publish topic"},
      {"no identifier", EncodePacket(0x32, Str("a") + "\x01"), "Missing packet identifier"},
      {"zero identifier", EncodePacket(0x32, Str("a") + std::string(2, '\0')), "Packet identifier must be nonzero"},
      {"PUBREL of three bytes", EncodePacket(0x62, "\x00\x01\x02"), "Invalid PUBREL"},
      {"PUBREL without flags", EncodePacket(0x60, Uint16Bytes(1)), "Invalid fixed-header flags"},
      {"subscription without entries", EncodePacket(0x82, Uint16Bytes(1)), "Invalid subscription packet"},
      {"subscription with identifier 0", Subscribe(0, {"a"}), "Invalid subscription packet"},
      {"SUBSCRIBE without flags", EncodePacket(0x80, Uint16Bytes(1) + Str("a") + '\0'), "Invalid fixed-header flags"},
      {"17 filters", Subscribe(1, std::vector<std::string>(17, "a")), "Subscription topic limit exceeded"},
      {"# inside a filter", Subscribe(1, {"a/#/b"}), "Invalid topic filter"},
      {"+ inside a level", Subscribe(1, {"a+/b"}), "Invalid topic filter"},
      {"QoS 3 requested", Subscribe(1, {"a"}, 3), "Invalid requested QoS"},
      {"no requested QoS", EncodePacket(0x82, Uint16Bytes(1) + Str("a")), "Invalid requested QoS"},
      {"unsubscribe without filters", EncodePacket(0xA2, Uint16Bytes(1)), "Invalid subscription packet"},
      {"PINGREQ with a body", EncodePacket(0xC0, "x"), "Invalid PINGREQ"},
      {"DISCONNECT with a body", EncodePacket(0xE0, "x"), "Invalid DISCONNECT"},
      {"PUBACK from a client", EncodePacket(0x40, Uint16Bytes(1)), "Unsupported client packet type"},
      {"reserved type", EncodePacket(0xF0, ""), "Unsupported client packet type"},
      {"five length bytes", std::string("\x30\xff\xff\xff\xff\x01", 6), "Invalid remaining length"},
      {"non-canonical length", std::string("\xC0\x80\x00", 3), "Non-canonical remaining length"},
      {"16 KiB and one byte", std::string("\x30\x81\x80\x01", 4), "MQTT packet exceeds 16 KiB"},
  };
  for (const Case& tc : cases) {
    Conversation c = Connected();
    const sdk::Output out = c.Send(tc.bytes);
    ASSERT_FALSE(out.events.empty()) << tc.name;
    EXPECT_EQ(out.events.back(), ProtocolError(tc.reason)) << tc.name;
    EXPECT_TRUE(out.close) << tc.name;
  }
  // Session-wide bounds, reached over several calls.
  Conversation c = Connected();
  for (uint16_t call = 0; call < 2; ++call) {
    std::string publishes, filters_packet;
    std::vector<std::string> filters;
    for (uint16_t i = 1; i <= 16; ++i) {
      publishes += Publish(0x34, "a", static_cast<uint16_t>(call * 16 + i), "");
      filters.push_back("t/" + std::to_string(call * 16 + i));
    }
    EXPECT_FALSE(c.Send(publishes).close);
    EXPECT_FALSE(c.Send(Subscribe(1, filters)).close);
  }
  // Repeating a pending identifier or a subscribed filter takes no further room.
  EXPECT_FALSE(c.Send(Publish(0x34, "a", 32, "") + Subscribe(2, {"t/1"})).close);
  EXPECT_EQ(c.Send(Subscribe(3, {"t/33"})).events[0], ProtocolError("Subscription limit exceeded"));
  Conversation d = Connected();
  for (uint16_t id = 1; id <= 32; ++id) d.Send(Publish(0x34, "a", id, ""));
  EXPECT_EQ(d.Send(Publish(0x34, "a", 33, "")).events[0], ProtocolError("Too many pending QoS 2 packets"));
  // Each "<" takes six bytes in the state's JSON: filters within every other bound still outgrow
  // the state the worker takes back.
  Conversation e = Connected();
  sdk::Output wide;
  for (char call = 'a'; call <= 'b'; ++call) {
    std::vector<std::string> filters;
    for (int i = 0; i < 8; ++i) filters.push_back(call + std::to_string(i) + std::string(1000, '<'));
    wide = e.Send(Subscribe(1, filters));
  }
  EXPECT_TRUE(wide.close);
  EXPECT_TRUE(wide.state.empty());
  ASSERT_EQ(wide.events.size(), 2u);
  EXPECT_EQ(wide.events[0].summary, "Subscribed to topics on the simulated MQTT broker");
  EXPECT_EQ(wide.events[1], ProtocolError("Session state limit exceeded"));
}

TEST(MQTT, SubscribersOfTheStatusTopicGetTheRetainedStatus) {
  Conversation c = Connected();
  sdk::Output out = c.Send(Subscribe(5, {"home/#", "other/+", "$SYS/#", "home/sensor/status"}, 1));
  const std::string status = EncodePacket(0x31, Str("home/sensor/status") + R"({"online":true,"temperature":21.5})");
  EXPECT_EQ(out.data, std::string("\x90\x06\x00\x05\x00\x00\x00\x00", 8) + status + status);
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0], (sdk::Event{"access.interaction", "subscription", "Subscribed to topics on the simulated MQTT broker",
                                       "home/#\nother/+\n$SYS/#\nhome/sensor/status", "medium"}));
  out = c.Send(EncodePacket(0xA2, Uint16Bytes(6) + Str("home/#")));
  EXPECT_EQ(out.data, std::string("\xB0\x02\x00\x06", 4));
  EXPECT_EQ(out.events[0], (sdk::Event{"access.interaction", "subscription", "Unsubscribed from MQTT topics", "home/#",
                                       "medium"}));

  // A status value at the persona limit, matched by sixteen filters, stays within one call's output.
  sdk::StringMap big = kPersona;
  big["statusValue"] = std::string(4096, 'v');
  Conversation large(Step, big);
  large.Send(ConnectPacket(0x02, "c"));
  out = large.Send(Subscribe(1, std::vector<std::string>(16, "#")));
  EXPECT_LE(out.data.size(), 65536u);
  EXPECT_FALSE(out.close);
}

TEST(MQTT, TakesSixteenPacketsACallAndKeepsTheRest) {
  Conversation c = Connected();
  std::string pings;
  for (int i = 0; i < 17; ++i) pings += kPingreq;
  sdk::Output out = c.Send(pings + kPingreq.substr(0, 1));
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += kPingresp;
  EXPECT_EQ(out.data, sixteen);
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0], (sdk::Event{"protocol.unsupported", "protocol-error", "Exceeded the MQTT packet burst limit",
                                       "packets=16 buffered_bytes=3", "low"}));
  EXPECT_FALSE(out.close);
  out = c.Send(kPingreq.substr(1));
  EXPECT_EQ(out.data, kPingresp + kPingresp);
  EXPECT_TRUE(out.events.empty());

  out = c.Send(std::string(24577, '\xC0'));
  EXPECT_EQ(out.events[0], ProtocolError("Packet buffer limit exceeded"));
  EXPECT_TRUE(out.close);
}

TEST(MQTT, DisconnectAndBadStateClose) {
  Conversation c = Connected();
  sdk::Output out = c.Send(std::string("\xE0\x00", 2) + kPingreq);
  EXPECT_TRUE(out.close);
  EXPECT_TRUE(out.data.empty() && out.events.empty());

  sdk::Input in;
  in.kind = sdk::kCallData;
  in.state = sdk::RawJSON(R"({"pending":[1]})");
  out = Step(in);
  EXPECT_TRUE(out.close);
  EXPECT_TRUE(out.state.empty());
}

TEST(MQTTTopics, FiltersMatchAsTheStandardDefines) {
  struct Case {
    const char* filter;
    const char* topic;
    bool match;
  };
  const Case cases[] = {
      {"home/#", "home/sensor/status", true}, {"home/#", "home", true},         {"#", "home/x", true},
      {"home/+/status", "home/a/status", true}, {"home/+", "home/a/status", false}, {"+/+", "/a", true},
      {"home/sensor", "home/sensor/status", false}, {"#", "$SYS/x", false},      {"+/x", "$SYS/x", false},
      {"$SYS/#", "$SYS/x", true},             {"a/+", "a", false},              {"a/+", "a/", true},
  };
  for (const Case& tc : cases) EXPECT_EQ(Matches(tc.filter, tc.topic), tc.match) << tc.filter << " " << tc.topic;
  EXPECT_TRUE(ValidFilter("+/a/#"));
  EXPECT_FALSE(ValidFilter(""));
  EXPECT_FALSE(ValidFilter("a/#/"));
}

}  // namespace
}  // namespace mqtt
