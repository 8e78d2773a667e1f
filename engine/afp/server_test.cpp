#include "afp/server.h"

#include <gtest/gtest.h>

#include "afp/dsi.h"
#include "sdk/clock.h"
#include "sdk/encoding.h"
#include "sdk/identity.h"
#include "testkit/call.h"
#include "testkit/clock.h"

namespace afp {
namespace {

std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string Frame(uint8_t command, uint16_t id, std::string_view data, uint8_t flags = 0) {
  return std::string{static_cast<char>(flags), static_cast<char>(command), static_cast<char>(id >> 8), static_cast<char>(id)} +
         U32(0) + U32(static_cast<uint32_t>(data.size())) + U32(0) + std::string(data);
}

std::string P(std::string_view s) { return static_cast<char>(s.size()) + std::string(s); }

std::string CleartextLogin(std::string_view user, std::string_view password) {
  std::string d = "\x12" + P("AFP3.3") + P("Cleartxt Passwrd") + P(user);
  if (d.size() % 2 == 1) d += '\0';
  return d + std::string(password) + std::string(8 - password.size(), '\0');
}

struct Reply {
  Header h;
  std::string data;
};

std::vector<Reply> Replies(std::string_view d) {
  std::vector<Reply> out;
  while (d.size() >= kHeaderSize) {
    const Header h = ReadHeader(d);
    out.push_back({h, std::string(d.substr(kHeaderSize, h.length))});
    d.remove_prefix(kHeaderSize + h.length);
  }
  EXPECT_TRUE(d.empty());
  return out;
}

int32_t Error(const Reply& r) { return static_cast<int32_t>(r.h.error_or_offset); }

TEST(AFPServer, ServerInformationFollowsTheAFP33Layout) {
  testkit::Session s(Step, {{"serverName", "Mac mini"}, {"hostname", "mac-mini"}});
  EXPECT_EQ(s.Connect(), sdk::Output{});
  const sdk::Output out = s.Data(Frame(dsi::kGetStatus, 1, std::string("\x0f\x00", 2)));
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0], sdk::NewEvent("service.probe", "query", "Identified the Apple file-sharing service",
                                         "DSI GetStatus; synthetic server information"));
  const std::vector<Reply> r = Replies(out.data);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].h.flags, 1);
  EXPECT_EQ(r[0].h.command, dsi::kGetStatus);
  EXPECT_EQ(r[0].h.request_id, 1);
  const std::string& b = r[0].data;
  const auto u16 = [&](size_t at) { return static_cast<size_t>(static_cast<uint8_t>(b[at]) << 8 | static_cast<uint8_t>(b[at + 1])); };
  const auto pascal = [&](size_t at) { return b.substr(at + 1, static_cast<uint8_t>(b[at])); };
  EXPECT_EQ(u16(8), 0x3012u);  // with the signature bit, since a signature follows
  EXPECT_EQ(pascal(10), "Mac mini");
  const size_t extra = 10 + 9 + 1;  // name, then one byte of padding to an even offset
  EXPECT_EQ(pascal(u16(0)), "Macintosh");
  EXPECT_EQ(b.substr(u16(2), 8), "\x01" + P("AFP3.3"));
  EXPECT_EQ(b.substr(u16(4), 34), "\x02" + P("No User Authent") + P("Cleartxt Passwrd"));
  EXPECT_EQ(u16(6), 0u);
  sdk::Input persona;
  persona.persona = {{"serverName", "Mac mini"}, {"hostname", "mac-mini"}};
  std::string identity;
  ASSERT_TRUE(sdk::HexDecode(sdk::Identity(persona, "afp-server"), identity));
  EXPECT_EQ(b.substr(u16(extra), 16), identity.substr(0, 16));
  EXPECT_EQ(b[u16(extra + 2)], '\0');
  EXPECT_EQ(b[u16(extra + 4)], '\0');
  EXPECT_EQ(b.substr(u16(extra + 6)), std::string("\x00\x08", 2) + "Mac mini");
}

TEST(AFPServer, SessionLoginAndVolumes) {
  // 2026-01-01 00:00:00 UTC, 820,540,800 seconds after the turn of 2000.
  testkit::ManualClock clock(int64_t{1767225600} * sdk::kNanosPerSecond);
  testkit::Session s(Step, {{"volumeName", "Family"}});
  sdk::Output out = s.Data(Frame(dsi::kOpenSession, 1, "") + Frame(dsi::kCommand, 2, "\x0f"));
  std::vector<Reply> r = Replies(out.data);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].data, std::string("\x00\x04\x00\x00\x40\x00", 6));
  EXPECT_EQ(Error(r[1]), -5023);  // GetSrvrParms before sign-in
  EXPECT_EQ(out.events[0].summary, "Opened an Apple file-sharing session");
  EXPECT_EQ(out.events[1].summary, "Listed Apple file-sharing volumes");

  out = s.Data(Frame(dsi::kCommand, 3, CleartextLogin("admin", "pa\"ss")) + Frame(dsi::kCommand, 4, "\x0f") +
               Frame(dsi::kTickle, 5, "") + Frame(dsi::kCommand, 6, "\x10"));
  r = Replies(out.data);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(Error(r[0]), 0);
  EXPECT_EQ(r[1].data, std::string("\x30\xe8\x75\x80\x01\x00", 6) + P("Family"));
  EXPECT_EQ(r[2].data, ServerInfo(sdk::Input{}));
  ASSERT_EQ(out.events.size(), 2u);
  EXPECT_EQ(out.events[0], sdk::NewEvent("access.authentication", "authentication", "Attempted to sign in to Apple file sharing",
                                         "username=\"admin\" password=\"pa\\\"ss\"; method=Cleartxt Passwrd"));

  out = s.Data(Frame(dsi::kOpenSession, 7, "") + Frame(dsi::kWrite, 8, std::string(100, 'w')) + Frame(9, 9, "") +
               Frame(dsi::kCommand, 10, "\x04"));
  r = Replies(out.data);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(Error(r[0]), -5019);
  EXPECT_EQ(Error(r[1]), -5024);
  EXPECT_EQ(Error(r[2]), -5024);
  EXPECT_EQ(Error(r[3]), -5024);
  EXPECT_EQ(out.events[1], sdk::NewEvent("access.interaction", "write", "Attempted to write to Apple file sharing",
                                         "DSI Write; bytes=100; discarded; no file stored"));
  EXPECT_EQ(out.events[2].evidence, "DSI command=9");
  EXPECT_EQ(out.events[3].evidence, "AFP opcode=4; operation unsupported; no file access");

  out = s.Data(Frame(dsi::kCloseSession, 11, "") + Frame(dsi::kGetStatus, 12, ""));
  EXPECT_TRUE(out.close);
  EXPECT_TRUE(out.data.empty());
}

TEST(AFPServer, LoginMethodsAndConfiguredCredentials) {
  const sdk::StringMap configured = {{"authentication", "configured"}, {"username", "mia"}, {"password", "s3cret"}};
  const struct {
    const char* name;
    sdk::StringMap persona;
    std::string login;
    int32_t error;
    const char* evidence;
  } cases[] = {
      {"guest observed", {}, "\x12" + P("AFP3.3") + P("No User Authent"), 0, "AFP FPLogin; method=No User Authent"},
      {"guest configured", configured, "\x12" + P("AFP3.3") + P("No User Authent"), -5023, "AFP FPLogin; method=No User Authent"},
      {"right password", configured, CleartextLogin("mia", "s3cret"), 0, "username=\"mia\" password=\"s3cret\"; method=Cleartxt Passwrd"},
      {"wrong password", configured, CleartextLogin("mia", "guess"), -5023, "username=\"mia\" password=\"guess\"; method=Cleartxt Passwrd"},
      {"wrong user", configured, CleartextLogin("root", "s3cret"), -5023, "username=\"root\" password=\"s3cret\"; method=Cleartxt Passwrd"},
      {"old version", {}, "\x12" + P("AFPX03") + P("No User Authent"), -5003,
       "AFP FPLogin; credential values omitted until a supported method is parsed"},
      {"other method", {}, "\x12" + P("AFP3.3") + P("DHX2"), -5002,
       "AFP FPLogin; credential values omitted until a supported method is parsed"},
      {"short password field", {}, "\x12" + P("AFP3.3") + P("Cleartxt Passwrd") + P("mia") + "ab", -5019,
       "AFP FPLogin; credential values omitted until a supported method is parsed"},
  };
  for (const auto& c : cases) {
    testkit::Session s(Step, c.persona);
    s.Data(Frame(dsi::kOpenSession, 1, ""));
    const sdk::Output out = s.Data(Frame(dsi::kCommand, 2, c.login) + Frame(dsi::kCommand, 3, "\x0f"));
    const std::vector<Reply> r = Replies(out.data);
    ASSERT_EQ(r.size(), 2u) << c.name;
    EXPECT_EQ(Error(r[0]), c.error) << c.name;
    EXPECT_EQ(Error(r[1]), c.error == 0 ? 0 : -5023) << c.name;
    EXPECT_EQ(out.events[0].evidence, c.evidence) << c.name;
  }
  // A command before OpenSession is refused.
  testkit::Session closed(Step, {});
  EXPECT_EQ(Error(Replies(closed.Data(Frame(dsi::kCommand, 1, CleartextLogin("a", "b"))).data)[0]), -5023);
}

TEST(AFPServer, FramingAndLimits) {
  testkit::Session s(Step, {});
  const std::string frame = Frame(dsi::kGetStatus, 1, std::string("\x0f\x00", 2));
  EXPECT_TRUE(s.Data(frame.substr(0, 15)).data.empty());
  EXPECT_TRUE(s.Data(frame.substr(15, 2)).data.empty());
  EXPECT_EQ(Replies(s.Data(frame.substr(17)).data).size(), 1u);

  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += Frame(dsi::kTickle, 1, "");
  std::string session_full;
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"reply flag", Frame(dsi::kGetStatus, 1, "", 1)},
      {"oversized frame", Frame(dsi::kWrite, 1, std::string(16385, 'x'))},
      {"reserved field", Frame(dsi::kTickle, 1, "").replace(12, 4, U32(1))},
      {"seventeen frames in a call", seventeen},
      {"oversized call", std::string(16385, '\0')},
      {"empty command", Frame(dsi::kCommand, 1, "")},
  };
  for (const auto& c : cases) {
    testkit::Session fresh(Step, {});
    fresh.Data(Frame(dsi::kOpenSession, 1, ""));
    const sdk::Output out = fresh.Data(c.data);
    EXPECT_TRUE(out.close) << c.name;
    EXPECT_TRUE(out.data.empty()) << c.name;
    ASSERT_EQ(out.events.size(), 1u) << c.name;
    EXPECT_EQ(out.events[0], sdk::NewEvent("protocol.unsupported", "protocol-error", "Unsupported Apple file-sharing request",
                                           "Malformed or oversized DSI frame; payload discarded"))
        << c.name;
  }
  // 128 frames in a session, then a protocol error.
  testkit::Session many(Step, {});
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(many.Data(seventeen.substr(0, 16 * 16)).close) << i;
  EXPECT_TRUE(many.Data(Frame(dsi::kTickle, 1, "")).close);

  testkit::Session broken(Step, {});
  broken.SetState(sdk::RawJSON(R"({"Count":"x"})"));
  EXPECT_TRUE(broken.Data(frame).close);
}

}  // namespace
}  // namespace afp
