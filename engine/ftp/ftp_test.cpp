#include "ftp/ftp.h"

#include <gtest/gtest.h>

#include "ftp/codec.h"
#include "sdk/event.h"
#include "testkit/conversation.h"

namespace ftp {
namespace {

using testkit::Conversation;

sdk::Event Ev(std::string_view detection, std::string_view summary, std::string_view evidence) {
  return sdk::NewEvent(detection, "ftp", summary, evidence);
}

// A signed-in conversation with the greeting already read.
Conversation SignedIn(sdk::StringMap persona = {}) {
  Conversation c(Step, std::move(persona));
  c.Connect();
  c.Send("USER anonymous\r\nPASS guest@\r\n");
  return c;
}

sdk::PassiveResult Listening(std::string address) {
  sdk::PassiveResult r;
  r.address = std::move(address);
  return r;
}

TEST(FTP, GreetsAndSignsInAnyPasswordByDefault) {
  Conversation c(Step, {{"hostname", "nas"}});
  EXPECT_EQ(c.Connect().data, "220 (vsFTPd 3.0.5)\r\n");
  EXPECT_EQ(c.Send("PASS early\r\n").data, "503 Send USER first\r\n");
  const sdk::Output out = c.Send("USER anonymous\r\nPASS \"x\"@y\r\n");
  EXPECT_EQ(out.data, "331 Password required\r\n230 Login successful\r\n");
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0], Ev("access.authentication", "Attempted to sign in to the FTP decoy",
                              R"(username="anonymous" password="\"x\"@y" accepted=true)"));
  EXPECT_EQ(out.events[0].severity, "medium");
  EXPECT_FALSE(out.close);
}

TEST(FTP, ConfiguredAuthenticationChecksThePersonaCredentials) {
  Conversation c(Step, {{"authentication", "configured"}, {"username", "admin"}, {"password", "s3cret"}});
  c.Connect();
  sdk::Output out = c.Send("USER admin\r\nPASS wrong\r\nLIST\r\n");
  EXPECT_EQ(out.data, "331 Password required\r\n530 Login incorrect\r\n530 Please login\r\n");
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].evidence, R"(username="admin" password="wrong" accepted=false)");
  out = c.Send("USER admin\r\nPASS s3cret\r\nPWD\r\n");
  EXPECT_EQ(out.data, "331 Password required\r\n230 Login successful\r\n257 \"/\" is current directory\r\n");
  EXPECT_EQ(c.Send("USER other\r\nPWD\r\n").data, "331 Password required\r\n530 Please login\r\n");
}

TEST(FTP, RepliesToCommands) {
  struct Case {
    const char* lines;
    const char* reply;
  };
  const Case cases[] = {
      {"FEAT", "211-Features\r\n EPSV\r\n SIZE\r\n UTF8\r\n211 End\r\n"},
      {"noop", "200 OK\r\n"},
      {"OPTS utf8 on", "200 UTF8 enabled\r\n"},
      {"OPTS MLST type", "501 Unsupported option\r\n"},
      {"SYST", "215 UNIX Type: L8\r\n"},
      {"AUTH TLS\r\nPBSZ 0\r\nPROT P",
       "502 TLS upgrade unavailable\r\n502 TLS upgrade unavailable\r\n502 TLS upgrade unavailable\r\n"},
      {"TYPE I\r\nTYPE A\r\nTYPE L 8", "200 Type set\r\n200 Type set\r\n504 Unsupported type\r\n"},
      {"CWD  /pub/../music/ \r\nXPWD", "250 Directory changed\r\n257 \"/music\" is current directory\r\n"},
      {"CWD a\r\nCWD b\r\nCDUP\r\nPWD", "250 Directory changed\r\n250 Directory changed\r\n250 Directory changed\r\n"
                                       "257 \"/a\" is current directory\r\n"},
      {"CWD\r\nCWD a\rb", "550 Invalid directory\r\n550 Invalid directory\r\n"},
      {"SIZE readme.txt\r\nSIZE /x/../readme.txt\r\nSIZE nothing", "213 21\r\n213 21\r\n550 File not found\r\n"},
      {"RETR missing.txt", "550 File not found\r\n"},
      {"RNTO b\r\nRNFR missing", "503 Send RNFR first\r\n550 File not found\r\n"},
      {"RNFR readme.txt\r\nRNTO /docs/notes.txt\r\nSIZE /docs/notes.txt\r\nSIZE /readme.txt",
       "350 Send RNTO\r\n250 Rename complete\r\n213 21\r\n550 File not found\r\n"},
      {"MKD x", "502 Command not implemented\r\n"},
  };
  for (const Case& tc : cases) {
    Conversation c = SignedIn();
    const sdk::Output out = c.Send(std::string(tc.lines) + "\r\n");
    EXPECT_EQ(out.data, tc.reply) << tc.lines;
    EXPECT_TRUE(out.events.empty()) << tc.lines;
    EXPECT_FALSE(out.close) << tc.lines;
  }
}

TEST(FTP, RecordsWhatTheClientTried) {
  struct Case {
    const char* line;
    const char* reply;
    sdk::Event event;
  };
  const Case cases[] = {
      {"PORT 127,0,0,1,4,1", "502 Use passive mode",
       Ev("access.interaction", "Requested an active FTP data connection",
          R"(command=PORT argument="127,0,0,1,4,1" outbound=blocked)")},
      {"EPRT |1|10.0.0.1|6000|", "502 Use passive mode",
       Ev("access.interaction", "Requested an active FTP data connection",
          R"(command=EPRT argument="|1|10.0.0.1|6000|" outbound=blocked)")},
      {"DELE ../readme.txt", "250 File removed",
       Ev("risk.disruption", "Requested deletion of a decoy file", R"(path="/readme.txt")")},
      {"SITE exec /bin/sh -c id", "500 Unsupported SITE command",
       Ev("risk.execution", "Attempted a server command through FTP", R"(command="exec /bin/sh -c id" simulated=true)")},
      {"SITE CHMOD 777 x", "500 Unsupported SITE command",
       Ev("access.interaction", "Attempted a server command through FTP", R"(command="CHMOD 777 x" simulated=true)")},
  };
  for (const Case& tc : cases) {
    Conversation c = SignedIn();
    const sdk::Output out = c.Send(std::string(tc.line) + "\r\n");
    EXPECT_EQ(out.data, std::string(tc.reply) + "\r\n") << tc.line;
    ASSERT_EQ(out.events.size(), 1u) << tc.line;
    EXPECT_EQ(out.events[0], tc.event) << tc.line;
  }
  // Active mode is refused and recorded before sign-in too.
  Conversation c(Step);
  EXPECT_EQ(c.Send("PORT 1,2,3,4,5,6\r\n").events.size(), 1u);
}

TEST(FTP, DeletedFilesStayDeletedForTheSession) {
  Conversation c = SignedIn();
  c.Send("DELE readme.txt\r\n");
  EXPECT_EQ(c.Send("SIZE readme.txt\r\nPASV\r\n").data, "550 File not found\r\n");
  c.Passive(Listening("127.0.0.1:40001"));
  EXPECT_EQ(c.Send("LIST\r\n").passive->data, "");
}

TEST(FTP, PassiveListingWaitsForTheChannel) {
  Conversation c = SignedIn();
  sdk::Output out = c.Send("PASV\r\nLIST\r\n");
  EXPECT_EQ(out.data, "");
  ASSERT_TRUE(out.passive);
  EXPECT_EQ(out.passive->action, "listen");
  EXPECT_TRUE(out.events.empty());

  out = c.Passive(Listening("127.0.0.1:40001"));
  EXPECT_EQ(out.data, "227 Entering Passive Mode (127,0,0,1,156,65)\r\n150 Opening data connection\r\n");
  ASSERT_TRUE(out.passive);
  EXPECT_EQ(out.passive->action, "send");
  EXPECT_EQ(out.passive->data, "-rw-r--r-- 1 admin users 21 Jan 01 00:00 readme.txt\r\n");
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0], Ev("access.interaction", "Requested files from the FTP decoy", R"(command=LIST path="/")"));

  out = c.Passive({});
  EXPECT_EQ(out.data, "226 Transfer complete\r\n");
  EXPECT_FALSE(out.passive);

  c.Send("EPSV\r\n");
  EXPECT_EQ(c.Passive(Listening("[::1]:40002")).data, "229 Entering Extended Passive Mode (|||40002|)\r\n");
  EXPECT_EQ(c.Send("NLST\r\n").passive->data, "readme.txt\r\n");
}

TEST(FTP, ListenResultsThatCannotServeAreRefused) {
  struct Case {
    sdk::PassiveResult result;
    const char* reply;
  };
  sdk::PassiveResult failed;
  failed.error = "Data connection unavailable";
  const Case cases[] = {
      {Listening("127.0.0.1:80"), "425 Data connection unavailable"},
      {Listening("127.0.0.1"), "425 Data connection unavailable"},
      {Listening("nas:2121"), "425 Data connection unavailable"},
      {Listening("[::1]:40000"), "522 Use EPSV for IPv6"},
      {Listening("[::ffff:192.168.1.9]:1024"), "227 Entering Passive Mode (192,168,1,9,4,0)"},
      {failed, "425 Cannot open data connection"},
  };
  for (const Case& tc : cases) {
    Conversation c = SignedIn();
    c.Send("PASV\r\n");
    const sdk::Output out = c.Passive(tc.result);
    EXPECT_EQ(out.data, std::string(tc.reply) + "\r\n") << tc.result.address;
    // The pending listen is settled either way.
    EXPECT_EQ(c.Passive({}).data, "226 Transfer complete\r\n");
  }
}

TEST(FTP, TransfersFilesBothWays) {
  Conversation c = SignedIn();
  c.Send("CWD /empty\r\nPASV\r\n");
  c.Passive(Listening("127.0.0.1:40001"));
  sdk::Output out = c.Send("LIST\r\n");
  EXPECT_EQ(out.data, "150 Opening data connection\r\n");
  EXPECT_EQ(out.passive->data, "");

  c.Passive({});
  out = c.Send("RETR /readme.txt\r\n");
  EXPECT_EQ(out.passive->data, "Home storage server\r\n");
  EXPECT_EQ(out.events[0].evidence, R"(command=RETR path="/readme.txt")");

  c.Passive({});
  out = c.Send("STOR ../up \"1\".bin\r\n");
  EXPECT_EQ(out.data, "150 Opening data connection\r\n");
  EXPECT_EQ(out.passive->action, "receive");
  sdk::PassiveResult received;
  received.bytes = 5;
  received.sha256 = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  out = c.Passive(received);
  EXPECT_EQ(out.data, "226 Transfer complete\r\n");
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0], Ev("access.interaction", "Attempted an upload to the FTP decoy",
                              "path=\"/up \\\"1\\\".bin\" bytes=5 sha256=" + received.sha256 + " discarded=true"));
  // Uploads are never added to the tree.
  EXPECT_EQ(c.Send("SIZE /up \"1\".bin\r\n").data, "550 File not found\r\n");
}

TEST(FTP, ClosesAtItsLimits) {
  {
    Conversation c = SignedIn();  // two lines so far
    std::string lines;
    for (int i = 0; i < 95; ++i) lines += "NOOP\r\n";
    const sdk::Output out = c.Send(lines);
    EXPECT_EQ(out.data.size(), 94 * std::string("200 OK\r\n").size());
    EXPECT_TRUE(out.close);
  }
  {
    Conversation c = SignedIn();
    std::string lines;
    for (int i = 0; i < 26; ++i) lines += "PORT x\r\n";
    const sdk::Output out = c.Send(lines);
    EXPECT_EQ(out.events.size(), 25u);
    EXPECT_TRUE(out.close);
  }
  struct Case {
    const char* name;
    std::string bytes;
    const char* reply;
  };
  const Case cases[] = {
      {"long line", std::string(1025, 'A') + "\r\nNOOP\r\n", ""},
      {"line of 1024 bytes", std::string(1024, 'A') + "\n", nullptr},
      {"no line feed", std::string(1025, 'A'), ""},
      {"pending input", std::string(8193, 'A'), "500 Command too long\r\n"},
      {"quit", "QUIT\r\nNOOP\r\n", "221 Goodbye\r\n"},
  };
  for (const Case& tc : cases) {
    Conversation c = SignedIn();
    const sdk::Output out = c.Send(tc.bytes);
    EXPECT_EQ(out.close, tc.reply != nullptr) << tc.name;
    if (tc.reply) {
      EXPECT_EQ(out.data, tc.reply) << tc.name;
    }
  }
}

TEST(FTP, StateThatDoesNotDecodeClosesSilently) {
  sdk::Input in;
  in.kind = sdk::kCallData;
  in.state = sdk::RawJSON(R"({"Count":"many"})");
  in.data = sdk::Bytes("NOOP\r\n");
  const sdk::Output out = Step(in);
  EXPECT_TRUE(out.close);
  EXPECT_EQ(out.data, "");
  EXPECT_EQ(out.state, "");

  Conversation c(Step);
  const sdk::Output test = c.Test();
  EXPECT_TRUE(test.data.empty() && test.events.empty() && test.state.empty() && !test.close);
}

}  // namespace
}  // namespace ftp
