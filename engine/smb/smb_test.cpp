// The engine driven the way the worker drives it, with SMB2 exchanges built by a test client that
// signs in with real NTLMv2 responses.
#include "smb/smb.h"

#include <gtest/gtest.h>

#include <fstream>

#include "sdk/clock.h"
#include "sdk/encoding.h"
#include "sdk/json.h"
#include "sdk/sha256.h"
#include "sdk/system.h"
#include "sdk/text.h"
#include "smb/testing/client.h"
#include "testkit/clock.h"
#include "smb/wire.h"

namespace smb {
namespace {

using testing::Client;
using testing::Request;
using testing::Response;

constexpr uint32_t kSuccess = 0, kInvalidParameter = 0xC000000D, kAccessDenied = 0xC0000022, kLogonFailure = 0xC000006D,
                   kNotSupported = 0xC00000BB, kBadNetworkName = 0xC00000CC, kNameDeleted = 0xC00000C9,
                   kNoMoreFiles = 0x80000006, kBufferTooSmall = 0xC0000023, kNotFound = 0xC0000034,
                   kCollision = 0xC0000035, kEndOfFile = 0xC0000011, kInvalidHandle = 0xC0000008,
                   kIsADirectory = 0xC00000BA, kNotADirectory = 0xC0000103, kInvalidInfoClass = 0xC0000003;

sdk::StringMap Observe() { return {{"hostname", "FILESERVER"}, {"share", "public"}, {"identity", "installation-1"}}; }

sdk::StringMap Configured() {
  sdk::StringMap p = Observe();
  p["authentication"] = "configured";
  p["username"] = "alice";
  p["password"] = "s3cret pass";
  return p;
}

// A session signed in as a guest with the share connected.
Client OnShare(sdk::StringMap persona = Observe()) {
  Client c(Step, std::move(persona));
  EXPECT_EQ(c.SignIn("alice", "s3cret pass").status, kSuccess);
  EXPECT_EQ(c.Connect("public").status, kSuccess);
  return c;
}

// The reason of the protocol error an output reports, or "" when it is none.
std::string ProtocolError(const sdk::Output& out) {
  if (out.events.size() != 1 || out.events[0].kind != "protocol-error" || !out.close || !out.data.empty()) return "";
  EXPECT_EQ(out.events[0].detection, "protocol.unsupported");
  EXPECT_EQ(out.events[0].summary, "The device sent an unsupported SMB request");
  return out.events[0].evidence;
}

// A bare SMB2 header and body.
std::string Message(uint16_t command, uint64_t id, std::string_view body = "", uint32_t flags = 0, uint32_t next = 0) {
  std::string m("\xFESMB", 4);
  Put16(m, 64);
  Put16(m, 1);
  Put32(m, 0);
  Put16(m, command);
  Put16(m, 1);
  Put32(m, flags);
  Put32(m, next);
  Put64(m, id);
  Put32(m, 0);
  Put32(m, 0);
  Put64(m, 0);
  m.append(16, '\0');
  return m.append(body);
}

std::string NetBIOSName(char fill) { return std::string(1, 32) + std::string(32, fill) + std::string(1, '\0'); }

TEST(Transport, FramesAndTheirFaults) {
  const std::string negotiate = Message(0, 0, testing::NegotiateRequest({0x0210}));
  std::string nine_echoes;
  for (int i = 0; i < 8; ++i) nine_echoes += Message(13, i, std::string(8, '\0'), 0, 72);
  nine_echoes += Message(13, 8);
  struct Case {
    const char* name;
    std::string input;
    std::string error;  // the protocol error, or "" for none
    std::string data;   // the bytes answered when there is no error
  } cases[] = {
      {"keep-alive", std::string("\x85\0\0\0", 4), "", ""},
      {"session request", NetBIOSFrame(0x81, NetBIOSName('C') + NetBIOSName('E')), "", std::string("\x82\0\0\0", 4)},
      {"name length", NetBIOSFrame(0x81, std::string(1, 31) + NetBIOSName('C').substr(1) + NetBIOSName('E')),
       "invalid NetBIOS names", ""},
      {"name encoding", NetBIOSFrame(0x81, NetBIOSName('C') + NetBIOSName('Q')), "invalid NetBIOS name encoding", ""},
      {"other frame type", NetBIOSFrame(0x83, "x"), "Unsupported SMB transport frame", ""},
      {"keep-alive with a body", NetBIOSFrame(0x85, "x"), "Unsupported SMB transport frame", ""},
      {"oversized frame", std::string("\x00\x00\x80\x01", 4), "SMB frame exceeds 32 KiB", ""},
      {"largest frame, incomplete", std::string("\x00\x00\x80\x00", 4) + std::string(100, 'x'), "", ""},
      {"over the buffer", std::string(40961, '\0'), "SMB buffer exceeded", ""},
      {"SMB1", NetBIOSFrame(0, "\xFFSMBr" + std::string(60, '\0')), "invalid or excessive SMB compound headers", ""},
      {"short header", NetBIOSFrame(0, negotiate.substr(0, 63)), "invalid or excessive SMB compound headers", ""},
      {"next offset not aligned",
       NetBIOSFrame(0, Message(0, 0, testing::NegotiateRequest({0x0210}), 0, 68) + negotiate),
       "invalid SMB compound offset", ""},
      {"next offset past the end", NetBIOSFrame(0, Message(5, 0, "", 0, 64)), "invalid SMB compound offset", ""},
      {"nine headers", NetBIOSFrame(0, nine_echoes), "invalid or excessive SMB compound headers", ""},
      {"asynchronous", NetBIOSFrame(0, Message(0, 0, testing::NegotiateRequest({0x0210}), 0x2)),
       "Unsupported compound or asynchronous operation", ""},
      {"related first", NetBIOSFrame(0, Message(0, 0, testing::NegotiateRequest({0x0210}), 0x4)),
       "Unsupported compound or asynchronous operation", ""},
      {"negotiate in a compound", NetBIOSFrame(0, Message(0, 0, std::string(40, '\0'), 0, 104) + Message(13, 1)),
       "Unsupported compound or asynchronous operation", ""},
  };
  for (const Case& c : cases) {
    Client client(Step, Observe());
    const sdk::Output out = client.Call(c.input);
    EXPECT_EQ(ProtocolError(out), c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(out.data, c.data) << c.name;
      EXPECT_TRUE(out.events.empty()) << c.name;
      EXPECT_FALSE(out.close) << c.name;
    }
  }
}

TEST(Transport, CallsAndStateFaults) {
  sdk::Input in;
  in.kind = "data";
  in.abi = 2;
  EXPECT_EQ(ProtocolError(Step(in)), "unsupported ABI");
  in.abi = 1;
  in.state = R"({"Phase":"one"})";
  EXPECT_EQ(ProtocolError(Step(in)), "invalid state");
  in.state = R"({"Unknown":1})";
  EXPECT_EQ(ProtocolError(Step(in)), "invalid state");
  in.state.clear();
  for (const char* kind : {"test", "connect"}) {
    in.kind = kind;
    const sdk::Output out = Step(in);
    EXPECT_TRUE(out.data.empty() && out.events.empty() && !out.close && out.state.empty()) << kind;
  }
}

TEST(Transport, FramesSplitAcrossCallsAndOrdering) {
  Client c(Step, Observe());
  const std::string frame = NetBIOSFrame(0, Message(0, 0, testing::NegotiateRequest({0x0202})));
  EXPECT_TRUE(c.Call(frame.substr(0, 3)).data.empty());
  EXPECT_TRUE(c.Call(frame.substr(3, 50)).data.empty());
  const auto replies = testing::SplitFrames(c.Call(frame.substr(53)).data);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(U32(replies[0], 4 + 8), kSuccess);
  // A session request once the dialect is chosen, and a message id that does not grow.
  Client again = c;
  EXPECT_EQ(ProtocolError(again.Call(NetBIOSFrame(0x81, NetBIOSName('C') + NetBIOSName('E')))),
            "Unsupported SMB transport frame");
  EXPECT_EQ(ProtocolError(c.Call(NetBIOSFrame(0, Message(13, 0)))), "duplicate or out-of-order SMB message");
}

TEST(Negotiate, PicksTheHighestServedDialect) {
  struct Case {
    std::vector<uint16_t> dialects;
    uint32_t status;
    uint16_t dialect;
  } cases[] = {
      {{0x0202}, kSuccess, 0x0202},
      {{0x0311, 0x0210, 0x0202, 0x0300}, kSuccess, 0x0210},
      {{0x0300, 0x0302, 0x0311}, kNotSupported, 0},
      {{}, kInvalidParameter, 0},
      {std::vector<uint16_t>(17, 0x0202), kInvalidParameter, 0},
  };
  for (const Case& tc : cases) {
    Client c(Step, Observe());
    const Response r = c.SendOne({.command = 0, .body = testing::NegotiateRequest(tc.dialects)});
    EXPECT_EQ(r.status, tc.status) << tc.dialects.size();
    ASSERT_EQ(c.Events().size(), 1u);
    EXPECT_EQ(c.Events()[0].detection, "service.probe");
    EXPECT_EQ(c.Events()[0].summary, "Negotiated Windows file sharing");
    if (tc.status != kSuccess) {
      EXPECT_TRUE(c.Closed());
      EXPECT_EQ(r.Body(), std::string("\x09\0\0\0\0\0\0\0\0", 9));
      continue;
    }
    EXPECT_FALSE(c.Closed());
    const std::string b = r.Body();
    EXPECT_EQ(U16(b, 0), 65);
    EXPECT_EQ(U16(b, 2), 1);  // signing enabled, not required
    EXPECT_EQ(U16(b, 4), tc.dialect);
    EXPECT_EQ(b.substr(8, 16), sdk::SHA256Sum("installation-1/smb-server").substr(0, 16));
    EXPECT_EQ(U32(b, 28), 4096u);
    EXPECT_EQ(U16(b, 56), 128);
    // mechTypes holding the NTLMSSP object identifier alone.
    EXPECT_NE(b.substr(64, U16(b, 58)).find("\x06\x0a\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a"), std::string::npos);
    EXPECT_EQ(c.Events()[0].evidence, std::string("SMB2 command=0 messageId=0 dialect=") +
                                          (tc.dialect == 0x0202 ? "0x0202" : "0x0210") +
                                          " signing=optional-for-simulated-guest");
  }
  Client configured(Step, Configured());
  EXPECT_EQ(U16(configured.SendOne({.command = 0, .body = testing::NegotiateRequest({0x0210})}).Body(), 2), 3);
  EXPECT_EQ(ProtocolError(configured.Call(NetBIOSFrame(0, Message(0, 0)))), "duplicate or out-of-order SMB message");
}

TEST(Clock, ServerTimeIsNowAndEveryFileTimeTheLastBoot) {
  const testkit::ManualClock clock(int64_t{1800000000} * sdk::kNanosPerSecond + 500000000);
  sdk::Input in;
  in.persona = Observe();
  const uint64_t now = sdk::WindowsFileTime(clock.Now());
  const uint64_t boot = sdk::WindowsFileTime(sdk::BootUnixNanos(in));
  ASSERT_LT(boot, now);

  Client c(Step, Observe());
  const std::string negotiated = c.SendOne({.command = 0, .body = testing::NegotiateRequest({0x0210})}).Body();
  EXPECT_EQ(U64(negotiated, 40), now);
  EXPECT_EQ(U64(negotiated, 48), boot);
  Client share = OnShare();
  const std::string readme = share.Open("readme.txt");
  const std::string root = share.Open("");
  struct Case {
    const char* name;
    std::string body;  // of the reply
    size_t at;         // of the first of the four times
  } cases[] = {
      {"create", share.SendOne({.command = 5, .body = testing::CreateRequest("readme.txt")}).Body(), 8},
      {"basic information", share.SendOne({.command = 16, .body = testing::QueryInfoRequest(readme, 1, 4)}).Body(), 8},
      {"network open information", share.SendOne({.command = 16, .body = testing::QueryInfoRequest(readme, 1, 34)}).Body(), 8},
      {"directory entry", share.SendOne({.command = 14, .body = testing::QueryDirectoryRequest(root, 1)}).Body(), 16},
      {"close", share.SendOne({.command = 6, .body = testing::CloseRequest(readme)}).Body(), 8},
  };
  for (const Case& tc : cases) {
    ASSERT_GE(tc.body.size(), tc.at + 32) << tc.name;
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(U64(tc.body, tc.at + 8 * i), boot) << tc.name << " time " << i;
  }
}

TEST(SignIn, GuestAndVerifiedSessions) {
  struct Case {
    const char* name;
    sdk::StringMap persona;
    const char* user;
    std::optional<std::string> password;
    bool raw;
    uint32_t status;
    bool signed_session;
    const char* evidence_tail;
  } cases[] = {
      {"guest through SPNEGO", Observe(), "mallory", "guess", false, kSuccess, false,
       "; accepted as simulated guest; no signing key derived"},
      {"guest with bare NTLM", Observe(), "mallory", "guess", true, kSuccess, false,
       "; accepted as simulated guest; no signing key derived"},
      {"guest without a password", Observe(), "root", std::nullopt, false, kSuccess, false,
       "; no response offered; accepted as simulated guest; no signing key derived"},
      {"configured, right password", Configured(), "Alice", "s3cret pass", false, kSuccess, true, ""},
      {"configured, bare NTLM", Configured(), "alice", "s3cret pass", true, kSuccess, true, ""},
      {"configured, wrong password", Configured(), "alice", "guess", false, kLogonFailure, false, ""},
      {"configured, wrong user", Configured(), "bob", "s3cret pass", false, kLogonFailure, false, ""},
      {"configured, no password", Configured(), "alice", std::nullopt, false, kLogonFailure, false, ""},
  };
  for (const Case& tc : cases) {
    Client c(Step, tc.persona);
    const Response r = c.SignIn(tc.user, tc.password, tc.raw);
    EXPECT_EQ(r.status, tc.status) << tc.name;
    ASSERT_EQ(c.Events().size(), 3u) << tc.name;
    EXPECT_EQ(c.Events()[1].evidence, "SMB2 command=1 messageId=1\nIssued an NTLMv2 authentication challenge");
    const sdk::Event& auth = c.Events()[2];
    EXPECT_EQ(auth.detection, "access.authentication") << tc.name;
    EXPECT_EQ(auth.summary, "Attempted to sign in to Windows file sharing");
    // The challenge response is the offered secret; the service's secret capture keys on it.
    const std::string want_head = std::string("SMB2 command=1 messageId=2\nusername=") + sdk::Quote(tc.user) +
                                  " domain=\"WORKGROUP\" auth_response=\"";
    EXPECT_EQ(auth.evidence.substr(0, want_head.size()), want_head) << tc.name;
    EXPECT_TRUE(auth.evidence.ends_with("\"" + std::string(tc.evidence_tail))) << tc.name << ": " << auth.evidence;
    EXPECT_EQ(auth.evidence.find(tc.password.value_or("\x01")), std::string::npos) << tc.name;
    if (tc.status != kSuccess) {
      EXPECT_TRUE(c.Closed()) << tc.name;
      continue;
    }
    EXPECT_FALSE(c.Closed()) << tc.name;
    const std::string b = r.Body();
    EXPECT_EQ(U16(b, 2), tc.signed_session ? 0 : 1) << tc.name;  // the guest flag
    EXPECT_EQ(bool(r.flags & 0x8), tc.signed_session) << tc.name;
    EXPECT_EQ(c.BadSignatures(), 0) << tc.name;
    const std::string token = r.bytes.substr(U16(b, 4), U16(b, 6));
    EXPECT_EQ(token, tc.raw ? "" : std::string("\xa1\x07\x30\x05\xa0\x03\x0a\x01\x00", 9)) << tc.name;
    // The session goes on signed exactly when a key was derived.
    const Response echo = c.SendOne({.command = 13, .body = std::string("\x04\0\0\0", 4)});
    EXPECT_EQ(echo.status, kSuccess) << tc.name;
    EXPECT_EQ(bool(echo.flags & 0x8), tc.signed_session) << tc.name;
    EXPECT_EQ(c.BadSignatures(), 0) << tc.name;
    // A guest's message flagged as signed, or a signed session's message without a signature.
    c.SetSign(false);
    c.Send({{.command = 13, .body = std::string("\x04\0\0\0", 4), .flags = tc.signed_session ? 0u : 0x8u}});
    EXPECT_EQ(ProtocolError(c.Last()), "invalid SMB session or signature") << tc.name;
  }
}

TEST(SignIn, RefusedExchanges) {
  struct Case {
    const char* name;
    std::function<void(Client&)> run;
    uint32_t status;
    std::string evidence;
  } cases[] = {
      {"before negotiate",
       [](Client& c) { c.SendOne({.command = 1, .body = testing::SessionSetupRequest(testing::NTLMNegotiate())}); },
       kInvalidParameter, "SMB2 command=1 messageId=0"},
      {"without extended session security",
       [](Client& c) {
         c.SendOne({.command = 0, .body = testing::NegotiateRequest({0x0210})});
         c.SendOne({.command = 1, .body = testing::SessionSetupRequest(testing::NTLMNegotiate(0x00000207))});
       },
       kLogonFailure, "SMB2 command=1 messageId=1\nNTLMv2 with Unicode is required"},
      {"authenticate first",
       [](Client& c) {
         c.SendOne({.command = 0, .body = testing::NegotiateRequest({0x0210})});
         std::string type3("NTLMSSP\0\x03\0\0\0", 12);
         c.SendOne({.command = 1, .body = testing::SessionSetupRequest(type3 + std::string(60, '\0'))});
       },
       kLogonFailure, "SMB2 command=1 messageId=1\nUnexpected NTLM authentication"},
      {"no NTLM in the token",
       [](Client& c) {
         c.SendOne({.command = 0, .body = testing::NegotiateRequest({0x0210})});
         c.SendOne({.command = 1, .body = testing::SessionSetupRequest("not a token")});
       },
       kLogonFailure, "SMB2 command=1 messageId=1"},
      {"security buffer outside",
       [](Client& c) {
         c.SendOne({.command = 0, .body = testing::NegotiateRequest({0x0210})});
         std::string b = testing::SessionSetupRequest("x");
         Set16(b, 14, 200);
         c.SendOne({.command = 1, .body = b});
       },
       kInvalidParameter, "SMB2 command=1 messageId=1"},
      {"file operation before signing in",
       [](Client& c) {
         c.SendOne({.command = 0, .body = testing::NegotiateRequest({0x0210})});
         c.SendOne({.command = 3, .body = testing::TreeConnectRequest("\\\\FILESERVER\\public")});
       },
       kAccessDenied, "SMB2 command=3 messageId=1"},
  };
  for (const Case& tc : cases) {
    Client c(Step, Observe());
    tc.run(c);
    ASSERT_FALSE(c.Events().empty()) << tc.name;
    EXPECT_EQ(c.Events().back().evidence, tc.evidence) << tc.name;
    EXPECT_EQ(U32(testing::SplitFrames(c.Last().data).back(), 4 + 8), tc.status) << tc.name;
    EXPECT_TRUE(c.Closed()) << tc.name;
  }
}

TEST(Trees, ConnectAndDisconnect) {
  struct Case {
    std::string path;
    uint32_t status;
    uint8_t share_type;
  } cases[] = {
      {"\\\\FILESERVER\\public", kSuccess, 1}, {"\\\\10.0.0.5\\PUBLIC", kSuccess, 1},
      {"\\\\FILESERVER\\IPC$", kSuccess, 2},   {"\\\\FILESERVER\\admin$", kBadNetworkName, 0},
      {"public", kInvalidParameter, 0},        {"\\\\FILESERVER\\public\\sub", kInvalidParameter, 0},
      {"\\\\\\public", kInvalidParameter, 0},
  };
  for (const Case& tc : cases) {
    Client c(Step, Observe());
    c.SignIn("a", "b");
    const Response r = c.SendOne({.command = 3, .body = testing::TreeConnectRequest(tc.path)});
    EXPECT_EQ(r.status, tc.status) << tc.path;
    EXPECT_FALSE(c.Closed()) << tc.path;
    EXPECT_EQ(c.Events().back().summary, "Opened a network share");
    EXPECT_EQ(c.Events().back().evidence, "SMB2 command=3 messageId=3\npath=" + sdk::Quote(tc.path));
    if (tc.status != kSuccess) continue;
    EXPECT_NE(r.tree, 0u);
    EXPECT_EQ(U8(r.Body(), 2), tc.share_type) << tc.path;
    EXPECT_EQ(U32(r.Body(), 12), 0x001F01FFu);
  }

  Client c(Step, Observe());
  c.SignIn("a", "b");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c.Connect("public").status, kSuccess);
  EXPECT_EQ(c.Connect("public").status, kAccessDenied);
  EXPECT_EQ(c.SendOne({.command = 4, .body = std::string("\x04\0\0\0", 4)}).status, kSuccess);
  EXPECT_EQ(c.Events().back().summary, "Closed a network share");
  EXPECT_EQ(c.SendOne({.command = 5, .body = testing::CreateRequest("readme.txt")}).status, kNameDeleted);
  EXPECT_EQ(c.SendOne({.command = 5, .body = testing::CreateRequest("readme.txt"), .tree = 77}).status, kNameDeleted);
  EXPECT_EQ(c.Events().back().summary, "Requested a Windows file-sharing operation");
}

TEST(Share, FileLifecycle) {
  Client c = OnShare();
  const std::string readme = c.Open("\\README.TXT\\");
  ASSERT_EQ(readme.size(), 16u);
  EXPECT_EQ(readme.substr(8), "OTSALLEV");
  Response r = c.SendOne({.command = 8, .body = testing::ReadRequest(readme, 5, 100)});
  ASSERT_EQ(r.status, kSuccess);
  EXPECT_EQ(r.Body().substr(16), "file server\r\nPublic share\r\n");
  EXPECT_EQ(c.Events().back().evidence, "SMB2 command=8 path=\"readme.txt\" offset=5 bytes=27");
  EXPECT_EQ(c.SendOne({.command = 8, .body = testing::ReadRequest(readme, 32, 10)}).status, kEndOfFile);
  EXPECT_EQ(c.SendOne({.command = 8, .body = testing::ReadRequest(readme, 0, 4097)}).status, kInvalidParameter);

  const std::string notes = c.Open("notes.txt", 2);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(U32(c.Last().data, 4 + 64 + 4), 2u);  // created
  EXPECT_EQ(c.SendOne({.command = 9, .body = testing::WriteRequest(notes, 3, "abc")}).status, kSuccess);
  EXPECT_EQ(c.Events().back().evidence,
            "SMB2 command=9 path=\"notes.txt\" offset=3 bytes=3 sha256=" + sdk::SHA256Hex("abc"));
  r = c.SendOne({.command = 8, .body = testing::ReadRequest(notes, 0, 100)});
  EXPECT_EQ(r.Body().substr(16), std::string("\0\0\0abc", 6));
  EXPECT_EQ(c.SendOne({.command = 6, .body = testing::CloseRequest(notes)}).status, kSuccess);
  EXPECT_EQ(c.SendOne({.command = 8, .body = testing::ReadRequest(notes, 0, 1)}).status, kInvalidHandle);

  // Overwriting truncates; deletion takes the disposition flag and a close.
  const std::string again = c.Open("notes.txt", 5);
  EXPECT_EQ(c.Events().back().detection, "risk.disruption");
  EXPECT_EQ(c.Events().back().summary, "Truncated a file on the simulated share");
  EXPECT_EQ(c.SendOne({.command = 17, .body = testing::SetInfoRequest(again, 1, 13, std::string(1, '\1'))}).status,
            kSuccess);
  EXPECT_EQ(c.Events().back().summary, "Marked a file on the simulated share for deletion");
  EXPECT_EQ(c.SendOne({.command = 6, .body = testing::CloseRequest(again)}).status, kSuccess);
  EXPECT_EQ(c.Events().back().summary, "Deleted a file on the simulated share");
  EXPECT_EQ(c.Events().back().detection, "risk.disruption");
  EXPECT_EQ(c.Open("notes.txt"), "");
  EXPECT_EQ(U32(c.Last().data, 4 + 8), kNotFound);

  const std::string tool = c.Open("tool.ps1", 3);
  EXPECT_EQ(c.SendOne({.command = 9, .body = testing::WriteRequest(tool, 0, "Invoke-Thing")}).status, kSuccess);
  EXPECT_EQ(c.Events().back().detection, "risk.execution");
  EXPECT_EQ(c.Events().back().summary, "Wrote executable content to the simulated share");
  // Delete on close, as command-line clients remove files.
  const std::string doomed = c.Open("tool.ps1", 1, 0x1000);
  c.SendOne({.command = 6, .body = testing::CloseRequest(doomed)});
  EXPECT_EQ(c.Events().back().summary, "Deleted a file on the simulated share");
  EXPECT_EQ(c.BadSignatures(), 0);
  EXPECT_FALSE(c.Closed());
}

TEST(Share, CreateRules) {
  struct Case {
    std::string name;
    uint32_t disposition, options, status;
  } cases[] = {
      {"readme.txt", 2, 0, kCollision},
      {"", 2, 0, kCollision},
      {"", 1, 0x40, kIsADirectory},
      {"readme.txt", 1, 0x1, kNotADirectory},
      {"missing.txt", 1, 0, kNotFound},
      {"missing.txt", 4, 0, kNotFound},
      {"readme.txt", 6, 0, kInvalidParameter},
      {"a/b", 3, 0, kAccessDenied},
      {"dir\\file", 3, 0, kAccessDenied},
      {"file:stream", 3, 0, kAccessDenied},
      {"..", 1, 0, kAccessDenied},
      {std::string(129, 'n'), 3, 0, kAccessDenied},
      {std::string(128, 'n'), 3, 0, kSuccess},
      {"", 1, 0x1, kSuccess},
  };
  for (const Case& tc : cases) {
    Client c = OnShare();
    c.Open(tc.name, tc.disposition, tc.options);
    EXPECT_EQ(U32(c.Last().data, 4 + 8), tc.status) << tc.name << " " << tc.disposition;
    EXPECT_EQ(c.Events().back().summary, "Opened a file on the simulated share");
  }
}

TEST(Share, Limits) {
  Client c = OnShare();
  std::vector<std::string> handles;
  for (int i = 0; i < 7; ++i) handles.push_back(c.Open("f" + std::to_string(i), 2));
  EXPECT_EQ(c.Open("ninth", 2), "");
  EXPECT_EQ(U32(c.Last().data, 4 + 8), kAccessDenied);  // 8 files already
  for (const std::string& h : handles) c.SendOne({.command = 6, .body = testing::CloseRequest(h)});

  const std::string f0 = c.Open("f0");
  struct Case {
    uint64_t offset;
    size_t bytes;
    uint32_t status;
  } writes[] = {{0, 4096, kSuccess}, {4096, 1, kAccessDenied}, {1, 4096, kAccessDenied}, {0, 4097, kAccessDenied}};
  for (const Case& w : writes) {
    EXPECT_EQ(c.SendOne({.command = 9, .body = testing::WriteRequest(f0, w.offset, std::string(w.bytes, 'x'))}).status,
              w.status)
        << w.offset << "+" << w.bytes;
  }
  // 32 + 3 × 4096 = 12320 bytes so far; one more full file passes 16384.
  for (const char* name : {"f1", "f2"}) {
    const std::string h = c.Open(name);
    EXPECT_EQ(c.SendOne({.command = 9, .body = testing::WriteRequest(h, 0, std::string(4096, 'y'))}).status, kSuccess);
  }
  const std::string f3 = c.Open("f3");
  EXPECT_EQ(c.SendOne({.command = 9, .body = testing::WriteRequest(f3, 0, std::string(4096, 'z'))}).status,
            kAccessDenied);
  EXPECT_EQ(
      c.SendOne({.command = 17, .body = testing::SetInfoRequest(f3, 1, 20, std::string("\x00\x10\0\0\0\0\0\0", 8))})
          .status,
      kAccessDenied);
  EXPECT_EQ(c.SendOne({.command = 17, .body = testing::SetInfoRequest(f0, 1, 20, std::string("\x10\0\0\0\0\0\0\0", 8))})
                .status,
            kSuccess);
  EXPECT_EQ(c.Events().back().summary, "Truncated a file on the simulated share");
  // Eight handles at most.
  for (int i = 0; i < 4; ++i) c.Open("readme.txt");
  EXPECT_EQ(c.Open("readme.txt"), "");
  EXPECT_EQ(U32(c.Last().data, 4 + 8), kAccessDenied);
}

// The names of a listing's entries, each with its attributes (none for class 12, which has
// none), following the next-entry offsets; fixed is an entry's size before its name.
std::vector<std::string> Listed(std::string_view list, uint8_t info_class, size_t fixed) {
  std::vector<std::string> out;
  for (size_t at = 0;;) {
    std::string name;
    EXPECT_TRUE(FromUTF16(list.substr(at + fixed, U32(list, at + (info_class == 12 ? 8 : 60))), name));
    out.push_back(info_class == 12 ? name : name + (U32(list, at + 56) == 0x10 ? " D" : " A"));
    const uint32_t next = U32(list, at);
    if (next == 0) break;
    // Each entry starts at a multiple of 8, right after the one before and its padding.
    EXPECT_EQ(next, (fixed + 2 * Runes(name) + 7) / 8 * 8) << name;
    at += next;
  }
  return out;
}

TEST(Share, DirectoryListing) {
  // Fixed part of an entry before the name, by information class.
  const std::pair<uint8_t, size_t> classes[] = {{1, 64}, {2, 68}, {3, 94}, {12, 12}, {37, 104}, {38, 80}};
  for (const auto& [info_class, fixed] : classes) {
    Client c = OnShare();
    c.SendOne({.command = 6, .body = testing::CloseRequest(c.Open("b.txt", 2))});
    c.SendOne({.command = 6, .body = testing::CloseRequest(c.Open("Docs", 2, 0x1))});
    const std::string root = c.Open("");
    Response r = c.SendOne({.command = 14, .body = testing::QueryDirectoryRequest(root, info_class)});
    ASSERT_EQ(r.status, kSuccess) << int(info_class);
    // The folder itself and its parent first, as in every folder; then the rest in name order.
    const std::vector<std::string> want = info_class == 12
                                              ? std::vector<std::string>{".", "..", "b.txt", "docs", "readme.txt"}
                                              : std::vector<std::string>{". D", ".. D", "b.txt A", "docs D", "readme.txt A"};
    EXPECT_EQ(Listed(r.Body().substr(8), info_class, fixed), want) << int(info_class);
    EXPECT_EQ(c.SendOne({.command = 14, .body = testing::QueryDirectoryRequest(root, info_class)}).status,
              kNoMoreFiles);
    EXPECT_EQ(c.SendOne({.command = 14, .body = testing::QueryDirectoryRequest(root, info_class, 0x1 | 0x2)}).status,
              kSuccess);
    EXPECT_EQ(U32(c.Last().data, 4 + 64 + 8 + 0), 0u) << "one entry";
    EXPECT_EQ(c.Events().back().evidence, "SMB2 command=14 path=\"\" pattern=\"*\"");
  }
  Client c = OnShare();
  const std::string root = c.Open("");
  struct Case {
    uint8_t info_class, flags;
    std::string pattern;
    uint32_t capacity, status;
  } cases[] = {
      {37, 0, "README.TXT", 65536, kSuccess},
      {37, 0x1, "nothing", 65536, kNoMoreFiles},
      {37, 0x1, "*", 100, kBufferTooSmall},
      {4, 0x1, "*", 65536, kInvalidInfoClass},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(
        c.SendOne({.command = 14,
                   .body = testing::QueryDirectoryRequest(root, tc.info_class, tc.flags, tc.pattern, tc.capacity)})
            .status,
        tc.status)
        << tc.pattern;
  }
  const std::string readme = c.Open("readme.txt");
  EXPECT_EQ(c.SendOne({.command = 14, .body = testing::QueryDirectoryRequest(readme, 37)}).status, kInvalidParameter);
}

// Folders made in the share: created once, opened as folders only, listing themselves and their
// parent, holding no data, counted among the share's entries, and removed as clients remove them.
TEST(Share, Folders) {
  Client c = OnShare();
  const std::string docs = c.Open("Docs", 2, 0x1);
  ASSERT_FALSE(docs.empty());
  EXPECT_EQ(U32(c.Last().data, 4 + 64 + 4), 2u);  // created
  EXPECT_EQ(U32(c.Last().data, 4 + 64 + 56), 0x10u);
  EXPECT_EQ(c.Events().back().evidence, "SMB2 command=5 path=\"docs\"");
  const struct {
    std::string name;
    uint32_t disposition, options, status;
  } opens[] = {
      {"docs", 2, 0x1, kCollision}, {"docs", 1, 0x40, kIsADirectory}, {"docs", 1, 0x1, kSuccess},
      {"docs", 3, 0, kSuccess},     {"new", 0, 0x1, kInvalidParameter}, {"new", 5, 0x1, kInvalidParameter},
      {"new", 1, 0x1, kNotFound},   {"readme.txt", 3, 0x1, kNotADirectory},
  };
  for (const auto& tc : opens) {
    const std::string h = c.Open(tc.name, tc.disposition, tc.options);
    EXPECT_EQ(U32(c.Last().data, 4 + 8), tc.status) << tc.name << " " << tc.disposition << " " << tc.options;
    if (!h.empty()) c.SendOne({.command = 6, .body = testing::CloseRequest(h)});
  }

  // A folder has no data, and lists only itself and its parent.
  EXPECT_EQ(c.SendOne({.command = 8, .body = testing::ReadRequest(docs, 0, 10)}).status, kInvalidParameter);
  EXPECT_EQ(c.SendOne({.command = 9, .body = testing::WriteRequest(docs, 0, "x")}).status, kInvalidParameter);
  const std::string size_one("\x01\0\0\0\0\0\0\0", 8);
  EXPECT_EQ(c.SendOne({.command = 17, .body = testing::SetInfoRequest(docs, 1, 20, size_one)}).status, kInvalidParameter);
  Response r = c.SendOne({.command = 14, .body = testing::QueryDirectoryRequest(docs, 37)});
  ASSERT_EQ(r.status, kSuccess);
  EXPECT_EQ(Listed(r.Body().substr(8), 37, 104), (std::vector<std::string>{". D", ".. D"}));
  EXPECT_EQ(c.SendOne({.command = 14, .body = testing::QueryDirectoryRequest(docs, 37)}).status, kNoMoreFiles);
  r = c.SendOne({.command = 16, .body = testing::QueryInfoRequest(docs, 1, 5)});
  ASSERT_EQ(r.status, kSuccess);
  EXPECT_EQ(r.Body()[8 + 21], 1) << "the standard information's directory flag";
  EXPECT_EQ(c.SendOne({.command = 6, .body = testing::CloseRequest(docs)}).status, kSuccess);

  // Folders count among the eight entries of the share.
  for (int i = 0; i < 6; ++i) {
    c.SendOne({.command = 6, .body = testing::CloseRequest(c.Open("d" + std::to_string(i), 3, 0x1))});
  }
  EXPECT_EQ(c.Open("d6", 2, 0x1), "");
  EXPECT_EQ(U32(c.Last().data, 4 + 8), kAccessDenied);

  // Removed as a client removes one: marked for deletion, then closed.
  const std::string doomed = c.Open("docs", 1, 0x1);
  c.SendOne({.command = 17, .body = testing::SetInfoRequest(doomed, 1, 13, std::string(1, '\1'))});
  c.SendOne({.command = 6, .body = testing::CloseRequest(doomed)});
  EXPECT_EQ(c.Events().back().summary, "Deleted a file on the simulated share");
  EXPECT_EQ(c.Open("docs", 1, 0x1), "");
  EXPECT_EQ(U32(c.Last().data, 4 + 8), kNotFound);
  EXPECT_NE(c.Open("docs", 2, 0x1), "") << "a removed folder frees its place";

  // A sign-out takes the folders with the files.
  c.SendOne({.command = 2, .body = std::string("\x04\0\0\0", 4)});
  EXPECT_EQ(c.SignIn("a", "b", false, false).status, kSuccess);
  EXPECT_EQ(c.Connect("public").status, kSuccess);
  EXPECT_EQ(c.Open("d0", 1, 0x1), "");
  EXPECT_EQ(U32(c.Last().data, 4 + 8), kNotFound);
}

// An emptied share still lists itself and its parent, as a client expects of every folder.
TEST(Share, AnEmptiedShareListsItselfAndItsParent) {
  Client c = OnShare();
  c.SendOne({.command = 6, .body = testing::CloseRequest(c.Open("readme.txt", 1, 0x1000))});
  const std::string root = c.Open("");
  const Response r = c.SendOne({.command = 14, .body = testing::QueryDirectoryRequest(root, 37)});
  ASSERT_EQ(r.status, kSuccess);
  EXPECT_EQ(Listed(r.Body().substr(8), 37, 104), (std::vector<std::string>{". D", ".. D"}));
}

TEST(Share, Information) {
  struct Case {
    const char* name;
    uint8_t type, info_class;
    size_t size;  // of the answer for readme.txt
  } cases[] = {
      {"basic", 1, 4, 40},      {"standard", 1, 5, 24},      {"internal", 1, 6, 8},       {"name", 1, 9, 4 + 22},
      {"all", 1, 18, 100 + 22}, {"network open", 1, 34, 56}, {"attribute tag", 1, 35, 8}, {"volume", 2, 1, 26},
      {"size", 2, 3, 24},       {"attribute", 2, 5, 20},     {"full size", 2, 7, 32},
  };
  Client c = OnShare();
  const std::string readme = c.Open("readme.txt");
  for (const Case& tc : cases) {
    const Response r = c.SendOne({.command = 16, .body = testing::QueryInfoRequest(readme, tc.type, tc.info_class)});
    ASSERT_EQ(r.status, kSuccess) << tc.name;
    EXPECT_EQ(U32(r.Body(), 4), tc.size) << tc.name;
    EXPECT_EQ(c.SendOne({.command = 16,
                         .body = testing::QueryInfoRequest(readme, tc.type, tc.info_class,
                                                           static_cast<uint32_t>(tc.size - 1))})
                  .status,
              kBufferTooSmall)
        << tc.name;
  }
  Response r = c.SendOne({.command = 16, .body = testing::QueryInfoRequest(readme, 1, 5)});
  EXPECT_EQ(U64(r.Body(), 8 + 8), 32u);  // end of file
  EXPECT_EQ(U8(r.Body(), 8 + 21), 0);    // not a directory
  // The volume is the installation's own: a drive's size in 4096-byte units, part of it free,
  // and a serial number; another installation's differs.
  const auto volume = [](Client& client, const std::string& file) {
    const Response size = client.SendOne({.command = 16, .body = testing::QueryInfoRequest(file, 2, 3)});
    const Response label = client.SendOne({.command = 16, .body = testing::QueryInfoRequest(file, 2, 1)});
    return std::vector<uint64_t>{U64(size.Body(), 8), U64(size.Body(), 16), U32(label.Body(), 8 + 8)};
  };
  const std::vector<uint64_t> mine = volume(c, readme);
  EXPECT_GE(mine[0] * 4096, uint64_t{499} * 1000000000) << mine[0];
  EXPECT_LE(mine[0] * 4096, uint64_t{8000} * 1000000000) << mine[0];
  EXPECT_GE(mine[1], mine[0] / 10);
  EXPECT_LE(mine[1], mine[0] * 8 / 10);
  sdk::StringMap other_persona = Observe();
  other_persona["identity"] = "installation-2";
  Client other = OnShare(other_persona);
  const std::vector<uint64_t> theirs = volume(other, other.Open("readme.txt"));
  EXPECT_NE(theirs, mine);
  EXPECT_NE(theirs[2], mine[2]);
  EXPECT_EQ(c.SendOne({.command = 16, .body = testing::QueryInfoRequest(readme, 1, 10)}).status, kNotSupported);
  EXPECT_EQ(c.SendOne({.command = 16, .body = testing::QueryInfoRequest(readme, 3, 0)}).status, kNotSupported);
  const std::string root = c.Open("");
  r = c.SendOne({.command = 16, .body = testing::QueryInfoRequest(root, 1, 5)});
  EXPECT_EQ(U8(r.Body(), 8 + 21), 1);  // the root is a directory

  const std::string times_zero(32, '\0');
  struct Set {
    const char* name;
    uint8_t type, info_class;
    std::string data;
    uint32_t status;
  } sets[] = {
      {"plain attribute", 1, 4, times_zero + std::string("\x80\0\0\0\0\0\0\0", 8), kSuccess},
      {"own attribute", 1, 4, times_zero + std::string("\x20\0\0\0\0\0\0\0", 8), kSuccess},
      {"hidden", 1, 4, times_zero + std::string("\x02\0\0\0\0\0\0\0", 8), kNotSupported},
      {"a time", 1, 4, std::string("\x01", 1) + std::string(31, '\0') + std::string("\x80\0\0\0\0\0\0\0", 8),
       kNotSupported},
      {"rename", 1, 10, std::string(24, '\0'), kNotSupported},
      {"quota", 4, 0, std::string(8, '\0'), kNotSupported},
      {"disposition of 2", 1, 13, std::string(1, '\2'), kInvalidParameter},
      {"end of file too large", 1, 20, std::string("\x01\x10\0\0\0\0\0\0", 8), kAccessDenied},
  };
  for (const Set& s : sets) {
    EXPECT_EQ(c.SendOne({.command = 17, .body = testing::SetInfoRequest(readme, s.type, s.info_class, s.data)}).status,
              s.status)
        << s.name;
  }
  EXPECT_EQ(c.SendOne({.command = 17, .body = testing::SetInfoRequest(root, 1, 13, std::string(1, '\1'))}).status,
            kInvalidParameter);
  EXPECT_FALSE(c.Closed());
}

TEST(Share, RelatedCompounds) {
  Client c = OnShare();
  const std::string all_ones(16, '\xff');
  auto replies = c.Send({{.command = 5, .body = testing::CreateRequest("log.txt", 2)},
                         {.command = 9, .body = testing::WriteRequest(all_ones, 0, "entry"), .flags = 0x4, .tree = ~0u},
                         {.command = 6, .body = testing::CloseRequest(all_ones), .flags = 0x4, .tree = ~0u}});
  ASSERT_EQ(replies.size(), 3u);
  for (const Response& r : replies) EXPECT_EQ(r.status, kSuccess) << r.command;
  EXPECT_EQ(replies[2].tree, c.Tree());
  const std::string log = c.Open("log.txt");
  EXPECT_EQ(c.SendOne({.command = 8, .body = testing::ReadRequest(log, 0, 10)}).Body().substr(16), "entry");

  replies = c.Send({{.command = 5, .body = testing::CreateRequest("log.txt", 2)},
                    {.command = 9, .body = testing::WriteRequest(all_ones, 0, "x"), .flags = 0x4},
                    {.command = 6, .body = testing::CloseRequest(all_ones), .flags = 0x4}});
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].status, kCollision);
  EXPECT_EQ(replies[1].status, kInvalidParameter);
  EXPECT_EQ(replies[2].status, kInvalidParameter);
  EXPECT_EQ(c.Events().back().summary, "Skipped a related file operation after an earlier failure");
  EXPECT_EQ(c.Events().back().evidence, "SMB2 command=6");
  EXPECT_FALSE(c.Closed());
}

TEST(Session, SignOutAndTheMessageBudget) {
  Client c = OnShare();
  const std::string h = c.Open("gone.txt", 2);
  EXPECT_EQ(c.SendOne({.command = 2, .body = std::string("\x04\0\0\0", 4)}).status, kSuccess);
  EXPECT_EQ(c.Events().back().summary, "Signed out of Windows file sharing");
  // Signed out: files return to the initial share with the next sign-in.
  EXPECT_EQ(c.SendOne({.command = 13, .body = std::string("\x04\0\0\0", 4)}).status, kAccessDenied);
  EXPECT_TRUE(c.Closed());

  Client busy = OnShare();
  const int used = 4;  // negotiate, two sign-in messages, tree connect
  for (int i = used; i < 95; ++i) {
    ASSERT_EQ(busy.SendOne({.command = 13, .body = std::string("\x04\0\0\0", 4)}).status, kSuccess) << i;
    ASSERT_FALSE(busy.Closed()) << i;
  }
  EXPECT_EQ(busy.SendOne({.command = 13, .body = std::string("\x04\0\0\0", 4)}).status, kSuccess);
  EXPECT_TRUE(busy.Closed());
}

TEST(Session, SignOutRestoresTheShareOnTheNextCall) {
  Client c = OnShare();
  c.SendOne({.command = 6, .body = testing::CloseRequest(c.Open("readme.txt", 1, 0x1000))});
  EXPECT_EQ(c.Open("readme.txt"), "");
  c.SendOne({.command = 2, .body = std::string("\x04\0\0\0", 4)});
  EXPECT_EQ(c.State().find("readme"), std::string::npos);
  // Signing in again on the same connection finds the initial file.
  EXPECT_EQ(c.SignIn("a", "b", false, false).status, kSuccess);
  EXPECT_EQ(c.Connect("public").status, kSuccess);
  EXPECT_NE(c.Open("readme.txt"), "");
  EXPECT_FALSE(c.Closed());
}

TEST(Pipes, ServerServiceListsTheShares) {
  Client c(Step, Observe());
  c.SignIn("a", std::nullopt);
  ASSERT_EQ(c.Connect("IPC$").status, kSuccess);
  const std::string pipe = c.Open("srvsvc");
  ASSERT_FALSE(pipe.empty());
  // A bind to srvsvc 3.0 over NDR, written and read back.
  std::string bind("\x05\x00\x0b\x03\x10\x00\x00\x00\x48\x00\x00\x00\x01\x00\x00\x00", 16);
  bind += std::string("\xb8\x10\xb8\x10\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x01\x00", 16);
  bind += std::string("\xc8\x4f\x32\x4b\x70\x16\xd3\x01\x12\x78\x5a\x47\xbf\x6e\xe1\x88\x03\x00\x00\x00", 20);
  bind += std::string("\x04\x5d\x88\x8a\xeb\x1c\xc9\x11\x9f\xe8\x08\x00\x2b\x10\x48\x60\x02\x00\x00\x00", 20);
  EXPECT_EQ(c.SendOne({.command = 9, .body = testing::WriteRequest(pipe, 0, bind)}).status, kSuccess);
  Response r = c.SendOne({.command = 8, .body = testing::ReadRequest(pipe, 0, 1024)});
  ASSERT_EQ(r.status, kSuccess);
  const std::string ack = r.Body().substr(16);
  EXPECT_EQ(U8(ack, 2), 12);  // bind_ack
  EXPECT_EQ(U16(ack, 8), ack.size());
  EXPECT_EQ(U16(ack, ack.size() - 24), 0) << "the context is accepted";
  EXPECT_EQ(c.SendOne({.command = 8, .body = testing::ReadRequest(pipe, 0, 1024)}).status, 0xC00000D9u);

  // NetShareEnumAll at level 1 with a null server name, through the transceive control.
  std::string stub(
      "\0\0\0\0\x01\0\0\0\x01\0\0\0\x00\x00\x02\x00\0\0\0\0\0\0\0\0\xff\xff\xff\xff\x04\x00\x02\x00\0\0\0\0", 36);
  std::string request("\x05\x00\x00\x03\x10\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00", 16);
  Put32(request, static_cast<uint32_t>(stub.size()));
  Put16(request, 0);
  Put16(request, 15);
  request += stub;
  Set16(request, 8, static_cast<uint16_t>(request.size()));
  r = c.SendOne({.command = 11, .body = testing::IoctlRequest(pipe, 0x0011C017, request)});
  ASSERT_EQ(r.status, kSuccess);
  const std::string reply = r.bytes.substr(U32(r.Body(), 32), U32(r.Body(), 36));
  EXPECT_EQ(U8(reply, 2), 2);  // response
  EXPECT_NE(reply.find(ToUTF16("public")), std::string::npos);
  EXPECT_NE(reply.find(ToUTF16("IPC$")), std::string::npos);
  EXPECT_EQ(U32(reply, reply.size() - 4), 0u);  // WERR_OK
  EXPECT_EQ(c.Events().back().evidence, "SMB2 command=11 pipe=\"srvsvc\" rpc=NetShareEnumAll");

  EXPECT_EQ(c.Open("winreg"), "");
  EXPECT_EQ(U32(c.Last().data, 4 + 8), kNotFound);
  EXPECT_EQ(c.SendOne({.command = 16, .body = testing::QueryInfoRequest(pipe, 1, 5)}).status, kAccessDenied);
  EXPECT_EQ(c.Events().back().summary, "Requested a Windows named-pipe service");
  EXPECT_FALSE(c.Closed());
}

// Sessions of the real smbclient, replayed segment by segment with the random source fixed as it
// was when they were captured, so that its NTLMv2 proof, its MIC and its request signatures
// check out against the challenge it answered.
std::vector<std::string> Captured(const char* name) {
  std::ifstream in(std::string(VS_SMB_TESTDATA) + "/" + name);
  EXPECT_TRUE(in) << name;
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::string bytes;
    EXPECT_TRUE(sdk::HexDecode(line, bytes));
    out.push_back(bytes);
  }
  return out;
}

std::vector<std::string> Replay(Client& c, const std::vector<std::string>& segments) {
  sdk::SetRandomSource([](void* p, size_t n) {
    for (size_t i = 0; i < n; ++i) static_cast<unsigned char*>(p)[i] = static_cast<unsigned char>(0x40 + i);
  });
  std::vector<std::string> replies;
  for (const std::string& s : segments) {
    EXPECT_FALSE(c.Closed());
    for (const std::string& f : testing::SplitFrames(c.Call(s).data)) replies.push_back(f.substr(4));
  }
  sdk::SetRandomSource(nullptr);
  return replies;
}

TEST(Smbclient, SignedSessionReplays) {
  // The server's clock as it was at the capture, since the NTLM challenge carries it.
  const testkit::ManualClock clock(int64_t{1700000000} * sdk::kNanosPerSecond);
  sdk::StringMap persona = Configured();
  persona["identity"] = "test";
  persona["password"] = "Wonder land 7";
  Client c(Step, persona);
  const auto replies = Replay(c, Captured("smbclient-configured.hex"));
  ASSERT_GT(replies.size(), 20u);
  for (const std::string& r : replies) {
    const uint32_t status = U32(r, 8);
    const uint16_t command = U16(r, 12);
    EXPECT_TRUE(status == kSuccess || status == 0xC0000016 || status == kNoMoreFiles ||
                (command == 11 && status == kNotSupported))
        << "command " << command << " status " << std::hex << status;
  }
  // Every response from the signed sign-in on carries a signature.
  EXPECT_TRUE(U32(replies[2], 16) & 0x8);
  EXPECT_TRUE(U32(replies.back(), 16) & 0x8);
  std::string evidence;
  for (const sdk::Event& e : c.Events()) {
    EXPECT_NE(e.kind, "protocol-error") << e.evidence;
    evidence += e.summary + " | " + e.evidence + "\n";
  }
  for (const std::string& want : {std::string("path=\"readme.txt\" offset=0 bytes=32"),
                                  "path=\"up.txt\" offset=0 bytes=15 sha256=" + sdk::SHA256Hex("uploaded text\r\n"),
                                  std::string("Deleted a file on the simulated share")}) {
    EXPECT_NE(evidence.find(want), std::string::npos) << want << "\n" << evidence;
  }
  EXPECT_EQ(evidence.find("Wonder land"), std::string::npos);
}

TEST(Smbclient, ShareListingReplays) {
  sdk::StringMap persona = Observe();
  persona["identity"] = "test";
  Client c(Step, persona);
  const auto replies = Replay(c, Captured("smbclient-observe.hex"));
  std::string all;
  for (const std::string& r : replies) all += r;
  EXPECT_NE(all.find(ToUTF16("Remote IPC")), std::string::npos);
  ASSERT_FALSE(c.Events().empty());
  EXPECT_EQ(c.Events().back().summary, "Closed a network share");
  for (const sdk::Event& e : c.Events()) EXPECT_NE(e.kind, "protocol-error") << e.evidence;
}

}  // namespace
}  // namespace smb
