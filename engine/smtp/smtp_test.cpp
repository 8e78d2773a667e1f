#include "smtp/smtp.h"

#include <gtest/gtest.h>

#include "sdk/encoding.h"
#include "sdk/event.h"
#include "sdk/sha256.h"
#include "testkit/conversation.h"

namespace smtp {
namespace {

using testkit::Conversation;

const sdk::StringMap kPersona = {{"hostname", "mail"}};
const sdk::StringMap kConfigured = {{"hostname", "mail"}, {"authentication", "configured"},
                                    {"username", "alice"}, {"password", "s3cret"}};

sdk::Event Ev(std::string_view detection, std::string_view summary, std::string_view evidence) {
  return sdk::NewEvent(detection, "smtp", summary, evidence);
}

std::string B64(std::string_view s) { return sdk::Base64Encode(s); }

Conversation Greeted(sdk::StringMap persona = kPersona) {
  Conversation c(Step, std::move(persona));
  c.Connect();
  c.Send("EHLO client.example\r\n");
  return c;
}

TEST(SMTP, HoldsTheWholeDialogue) {
  Conversation c(Step, kPersona);
  EXPECT_EQ(c.Connect().data, "220 mail.local ESMTP Postfix\r\n");
  EXPECT_EQ(c.Send("ehlo client.example\r\n").data,
            "250-mail.local\r\n250-SIZE 16384\r\n250-8BITMIME\r\n250 AUTH PLAIN LOGIN\r\n");
  sdk::Output out = c.Send("AUTH PLAIN " + B64(std::string("\0bob\0pw\"1", 9)) + "\r\n");
  EXPECT_EQ(out.data, "235 2.7.0 Authentication successful\r\n");
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0], Ev("access.authentication", "Attempted to sign in to the mail decoy",
                              R"(username="bob" password="pw\"1" accepted=true)"));
  out = c.Send("MAIL FROM:<bob@example.org> SIZE=120\r\nRCPT TO:<a@home.lan>\r\nRCPT to:<b@home.lan>\r\nDATA\r\n");
  EXPECT_EQ(out.data, "250 2.1.0 Sender accepted\r\n250 2.1.5 Recipient accepted\r\n250 2.1.5 Recipient accepted\r\n"
                      "354 End data with <CRLF>.<CRLF>\r\n");
  out = c.Send("Subject: x\r\n\r\n..starts with a dot\r\n");
  EXPECT_EQ(out.data, "");
  out = c.Send(".\r\nQUIT\r\n");
  const std::string body = "Subject: x\r\n\r\n.starts with a dot\r\n";
  EXPECT_EQ(out.data, "250 2.0.0 Message accepted\r\n221 2.0.0 Goodbye\r\n");
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0], Ev("access.interaction", "Submitted a message to the mail decoy",
                              R"(from="<bob@example.org>" recipients=["<a@home.lan>" "<b@home.lan>"] bytes=)" +
                                  std::to_string(body.size()) + " sha256=" + sdk::SHA256Hex(body) + " delivered=false"));
  EXPECT_TRUE(out.close);
}

TEST(SMTP, RepliesToCommandsInSequence) {
  struct Case {
    const char* lines;
    const char* reply;
  };
  const Case cases[] = {
      {"MAIL FROM:<a@b>", "503 Send EHLO first"},
      {"EHLO", "501 Host name required"},
      {"HELO client", "250 mail.local"},
      {"AUTH LOGIN", "503 Invalid command sequence"},
      {"HELO c\r\nRCPT TO:<a@b>", "250 mail.local\r\n503 Send MAIL first"},
      {"HELO c\r\nMAIL FROM:a@b\r\nMAIL FROM:<a@b", "250 mail.local\r\n501 Invalid sender\r\n501 Invalid sender"},
      {"HELO c\r\nMAIL FROM:<>\r\nRCPT TO:x\r\nDATA", "250 mail.local\r\n250 2.1.0 Sender accepted\r\n"
                                                     "501 Invalid recipient\r\n503 Send RCPT first"},
      {"HELO c\r\nMAIL FROM:<>\r\nRCPT TO:<x@y>\r\nDATA now", "250 mail.local\r\n250 2.1.0 Sender accepted\r\n"
                                                             "250 2.1.5 Recipient accepted\r\n501 DATA takes no arguments"},
      {"HELO c\r\nMAIL FROM:<>\r\nAUTH PLAIN", "250 mail.local\r\n250 2.1.0 Sender accepted\r\n503 Invalid command sequence"},
      {"HELO c\r\nMAIL FROM:<>\r\nRSET\r\nRCPT TO:<x@y>", "250 mail.local\r\n250 2.1.0 Sender accepted\r\n"
                                                         "250 2.0.0 Reset\r\n503 Send MAIL first"},
      {"HELO c\r\nAUTH\r\nAUTH PLAIN a b\r\nAUTH CRAM-MD5", "250 mail.local\r\n501 Invalid AUTH\r\n501 Invalid AUTH\r\n"
                                                           "504 Unsupported authentication mechanism"},
      {"NOOP\r\nSTARTTLS\r\nTURN", "250 2.0.0 OK\r\n502 Use the implicit TLS listener\r\n502 5.5.1 Command not implemented"},
  };
  for (const Case& tc : cases) {
    Conversation c(Step, kPersona);
    const sdk::Output out = c.Send(std::string(tc.lines) + "\r\n");
    EXPECT_EQ(out.data, std::string(tc.reply) + "\r\n") << tc.lines;
    EXPECT_TRUE(out.events.empty()) << tc.lines;
    EXPECT_FALSE(out.close) << tc.lines;
  }
}

TEST(SMTP, SignsInWithLoginAndChecksConfiguredCredentials) {
  Conversation c = Greeted(kConfigured);
  EXPECT_EQ(c.Send("MAIL FROM:<a@b>\r\n").data, "530 Authentication required\r\n");
  EXPECT_EQ(c.Send("AUTH LOGIN\r\n").data, "334 VXNlcm5hbWU6\r\n");
  EXPECT_EQ(c.Send(B64("alice") + "\r\n").data, "334 UGFzc3dvcmQ6\r\n");
  sdk::Output out = c.Send(B64("wrong") + "\r\n");
  EXPECT_EQ(out.data, "535 5.7.8 Authentication failed\r\n");
  EXPECT_EQ(out.events[0].evidence, R"(username="alice" password="wrong" accepted=false)");
  out = c.Send("AUTH LOGIN " + B64("alice") + "\r\n" + B64("s3cret") + "\r\nMAIL FROM:<a@b>\r\n");
  EXPECT_EQ(out.data, "334 UGFzc3dvcmQ6\r\n235 2.7.0 Authentication successful\r\n250 2.1.0 Sender accepted\r\n");

  struct Case {
    const char* name;
    std::string lines;
    const char* reply;
  };
  const Case cases[] = {
      {"cancelled", "AUTH LOGIN\r\n*\r\nNOOP", "334 VXNlcm5hbWU6\r\n501 Authentication cancelled\r\n250 2.0.0 OK"},
      {"not Base64", "AUTH PLAIN\r\nnot base64!\r\nNOOP", "334 \r\n501 Invalid authentication data\r\n250 2.0.0 OK"},
      {"over 512 bytes", "AUTH PLAIN " + B64(std::string(513, 'a')), "501 Invalid authentication data"},
      {"two parts", "AUTH PLAIN " + B64(std::string("u\0p", 3)), "501 Invalid PLAIN response"},
      {"four parts", "AUTH PLAIN " + B64(std::string("\0u\0p\0", 5)), "501 Invalid PLAIN response"},
  };
  for (const Case& tc : cases) {
    Conversation g = Greeted();
    const sdk::Output o = g.Send(tc.lines + "\r\n");
    EXPECT_EQ(o.data, std::string(tc.reply) + "\r\n") << tc.name;
    EXPECT_TRUE(o.events.empty()) << tc.name;
  }
}

TEST(SMTP, RecordsAccountQueries) {
  Conversation c(Step, kPersona);
  const sdk::Output out = c.Send("VRFY root\r\nEXPN staff\r\n");
  EXPECT_EQ(out.data, "252 Cannot verify user\r\n252 Cannot verify user\r\n");
  EXPECT_EQ(out.events, (std::vector<sdk::Event>{Ev("access.interaction", "Queried mail accounts", R"(command=VRFY account="root")"),
                                                 Ev("access.interaction", "Queried mail accounts", R"(command=EXPN account="staff")")}));
}

TEST(SMTP, ClosesAtItsLimits) {
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "RCPT TO:<r" + std::to_string(i) + "@x>\r\n";
  std::string queries;
  for (int i = 0; i < 26; ++i) queries += "VRFY a\r\n";
  std::string lines;
  for (int i = 0; i < 256; ++i) lines += "NOOP\r\n";
  // Each "<" of a path takes six bytes in the state's JSON.
  std::string wide = "MAIL FROM:<a@b>\r\n";
  for (int i = 0; i < 12; ++i) wide += "RCPT TO:<" + std::string(980, '<') + ">\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    const char* last_reply;
    bool close;
  };
  const Case cases[] = {
      {"17th recipient", "MAIL FROM:<a@b>\r\n" + sixteen + "RCPT TO:<x@y>\r\n", "452 Too many recipients\r\n", false},
      {"line over 1000 bytes", std::string(1001, 'x') + "\r\n", "500 5.5.2 Request limit exceeded\r\n", true},
      {"257th line", lines, "500 5.5.2 Request limit exceeded\r\n", true},
      {"25 events in one call", queries, "500 5.5.2 Request limit exceeded\r\n", true},
      {"recipients past the state limit", wide, "250 2.1.5 Recipient accepted\r\n500 5.5.2 Request limit exceeded\r\n", true},
      {"1001 bytes without a line feed", std::string(1001, 'x'), "", true},
      {"over 24 KiB pending", std::string(24577, 'x'), "552 5.3.4 Message too large\r\n", true},
  };
  for (const Case& tc : cases) {
    Conversation c = Greeted();
    const sdk::Output out = c.Send(tc.bytes);
    EXPECT_TRUE(std::string_view(out.data).ends_with(tc.last_reply)) << tc.name << ": " << out.data.substr(0, 200);
    EXPECT_EQ(out.close, tc.close) << tc.name;
  }

  Conversation c = Greeted();
  c.Send("MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n");
  const std::string line(998, 'm');
  for (int i = 0; i < 16; ++i) EXPECT_FALSE(c.Send(line + "\r\n").close);  // 16,000 bytes
  EXPECT_FALSE(c.Send(std::string(382, 'm') + "\r\n").close);            // 16,384 bytes
  // What follows the line that closes is never read, however large its state would be.
  std::string unread;
  for (int i = 0; i < 8; ++i) unread += std::string(990, '<') + "\r\n";
  const sdk::Output out = c.Send("x\r\n" + unread);
  EXPECT_EQ(out.data, "552 5.3.4 Message too large\r\n");
  EXPECT_TRUE(out.close);
}

TEST(SMTP, BadStateAndSelfTest) {
  sdk::Input in;
  in.kind = sdk::kCallData;
  in.state = sdk::RawJSON(R"({"Recipients":"x"})");
  const sdk::Output out = Step(in);
  EXPECT_TRUE(out.close && out.data.empty() && out.state.empty());
  Conversation c(Step, kPersona);
  const sdk::Output test = c.Test();
  EXPECT_TRUE(test.data.empty() && test.events.empty() && !test.close);
}

}  // namespace
}  // namespace smtp
