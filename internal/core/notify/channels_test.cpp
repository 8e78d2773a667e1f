#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/notify/channel.h"
#include "testpeer/testpeer.h"

namespace core {
namespace {

using base::json::Value;

constexpr const char* kToken = "a1b2c3d4e5f6g7h8i9j0k1l2m3n4o5";  // 30 letters or digits
constexpr const char* kUser = "u1v2w3x4y5z6a7b8c9d0e1f2g3h4i5";
const std::string kText = "Vellastone · HIGH\nLogin <admin> & password=hunter2";
const std::string kSentText = "Vellastone · HIGH\nLogin <admin> & password=[redacted]";

// Secrets of every channel below; no error text may hold one.
const std::vector<std::string> kSecrets = {kToken, kUser, "hooks-secret", "bot-secret", "mail-password"};

void ExpectNoSecret(const std::string& text) {
  for (const auto& s : kSecrets) EXPECT_EQ(text.find(s), std::string::npos) << text;
}

class ChannelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testpeer::MakeTestCA(dir_.Path());
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = *ca;
    setenv("VELLASTONE_CA_FILE", ca_.caFile.c_str(), 1);
  }

  void StartHTTPS() {
    auto peer = testpeer::Start({testpeer::kPython, testpeer::SourcePath("internal/core/notify/testdata/https_peer.py"),
                                 "--cert", ca_.certFile, "--key", ca_.keyFile, "--log", dir_ / "https.log"});
    ASSERT_TRUE(peer) << peer.error().Message();
    https_ = std::move(*peer);
    base_ = "https://127.0.0.1:" + std::to_string(https_.Port());
    setenv("VELLASTONE_PUSHOVER_API", base_.c_str(), 1);
    setenv("VELLASTONE_TELEGRAM_API", base_.c_str(), 1);
  }
  std::vector<Value> Requests() { return testpeer::ReadLines(dir_ / "https.log"); }

  // An SMTP stand-in; false when its port cannot be had here (465 and 587 need root).
  bool StartSMTP(const std::string& mode, const std::string& port = "") {
    std::vector<std::string> args = {testpeer::kPython, testpeer::SourcePath("internal/core/notify/testdata/smtp_peer.py"),
                                     "--cert", ca_.certFile, "--key", ca_.keyFile, "--log", dir_ / "smtp.log",
                                     "--mode", mode};
    if (!port.empty()) args.insert(args.end(), {"--port", port});
    auto peer = testpeer::Start(args);
    if (!peer) return false;
    smtp_ = std::move(*peer);
    return true;
  }
  std::vector<Value> Mails() { return testpeer::ReadLines(dir_ / "smtp.log"); }
  Notification Mail(int64_t port) {
    return {.id = "mail", .kind = "email", .name = "Mail", .enabled = true, .host = "127.0.0.1", .port = port,
            .username = "monitor", .password = "mail-password", .from = "monitor@home.test", .to = "owner@home.test"};
  }

  testpeer::TempDir dir_;
  testpeer::TestCA ca_;
  testpeer::Peer https_, smtp_;
  std::string base_;
};

TEST_F(ChannelsTest, EveryHTTPSKindSendsItsBody) {
  StartHTTPS();
  struct Case {
    Notification channel;
    std::string path;
    std::string body;
  };
  const std::string enc = R"(Vellastone · HIGH\nLogin \u003cadmin\u003e \u0026 password=[redacted])";
  const std::vector<Case> cases = {
      {{.kind = "slack", .url = base_ + "/services/hooks-secret"}, "/services/hooks-secret", R"({"text":")" + enc + R"("})"},
      {{.kind = "discord", .url = base_ + "/api/webhooks/1/hooks-secret"},
       "/api/webhooks/1/hooks-secret",
       R"({"content":")" + enc + R"(","allowed_mentions":{"parse":[]}})"},
      {{.kind = "webhook", .url = base_ + "/hook"}, "/hook",
       R"({"schemaVersion":1,"source":"vellastone","text":")" + enc + R"("})"},
      {{.kind = "pushover", .token = kToken, .userKey = kUser, .device = "phone"},
       "/1/messages.json",
       std::string(R"({"token":")") + kToken + R"(","user":")" + kUser +
           R"(","title":"Vellastone","message":")" + enc + R"(","priority":0,"device":"phone"})"},
      {{.kind = "telegram", .token = "12345:bot-secret/../x?y", .chatId = "-1001"},
       "/bot12345:bot-secret%2F..%2Fx%3Fy/sendMessage",
       R"({"chat_id":"-1001","text":")" + enc + R"("})"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto sent = SendNotification(kText, c.channel);
    ASSERT_TRUE(sent) << c.channel.kind << ": " << sent.error().message;
    const auto got = Requests();
    ASSERT_EQ(got.size(), i + 1) << c.channel.kind;
    EXPECT_EQ(got[i]["method"], "POST") << c.channel.kind;
    EXPECT_EQ(got[i]["path"], c.path) << c.channel.kind;
    EXPECT_EQ(got[i]["contentType"], "application/json") << c.channel.kind;
    EXPECT_EQ(got[i]["body"], c.body) << c.channel.kind;
  }
}

TEST_F(ChannelsTest, AddressesAndAnswersOfWebhooks) {
  StartHTTPS();
  struct Case {
    std::string url;
    std::string error;  // empty: success
    bool requested;
  };
  const std::string port = std::to_string(https_.Port());
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "/hook", "notification endpoints must use HTTPS", false},
      {"https://user:hooks-secret@127.0.0.1:" + port + "/hook", "notification endpoints must use HTTPS", false},
      {"https:///hook", "notification endpoints must use HTTPS", false},
      {"not a url", "notification endpoints must use HTTPS", false},
      {base_ + "/answer/302/none", "notification endpoint returned 302", true},
      {base_ + "/answer/204/none", "", true},
      {base_ + "/answer/500/html", "notification endpoint returned 500", true},
      {base_ + "/answer/200/big", "", true},
      {"https://127.0.0.1:1/hooks-secret", "notification request failed", false},
  };
  size_t requests = 0;
  for (const auto& c : cases) {
    auto sent = SendNotification("hello", Notification{.kind = "webhook", .url = c.url});
    if (c.error.empty()) {
      EXPECT_TRUE(sent) << c.url << ": " << sent.error().message;
    } else {
      ASSERT_FALSE(sent) << c.url;
      EXPECT_EQ(sent.error().message, c.error) << c.url;
      EXPECT_FALSE(sent.error().shown);
      ExpectNoSecret(sent.error().message);
    }
    requests += c.requested;
    EXPECT_EQ(Requests().size(), requests) << c.url;
  }
  // Without the test authority the receiver's certificate is not trusted, and the owner is told so.
  unsetenv("VELLASTONE_CA_FILE");
  auto untrusted = SendNotification("hello", Notification{.kind = "webhook", .url = base_ + "/answer/204/none"});
  setenv("VELLASTONE_CA_FILE", ca_.caFile.c_str(), 1);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message, kUntrustedCertificate);
  EXPECT_TRUE(untrusted.error().shown);
  EXPECT_EQ(Requests().size(), requests);
  auto odd = SendNotification("hello", Notification{.kind = "pager"});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message, "unsupported notification channel");
}

TEST_F(ChannelsTest, PushoverChecksLimitsAndAnswers) {
  StartHTTPS();
  const Notification ch{.kind = "pushover", .token = kToken, .userKey = kUser};

  // The message limit is counted in code points.
  std::string exact, longer;
  for (int i = 0; i < 1024; ++i) exact += "é";
  longer = exact + "é";
  ASSERT_TRUE(SendNotification(exact, ch));
  ASSERT_TRUE(SendNotification(longer, ch));
  auto got = Requests();
  ASSERT_EQ(got.size(), 2u);
  auto message = [](const Value& request) { return base::json::Parse(request["body"].get<std::string>())->at("message"); };
  EXPECT_EQ(message(got[0]), exact);
  EXPECT_EQ(message(got[1]), exact.substr(0, 1023 * 2) + "…");

  struct Case {
    Notification channel;
    std::string answer;  // the API's base path; empty for a check failing before any request
    std::string error;   // empty: success
    bool permanent;
  };
  const std::string rejected =
      "Pushover rejected the notification. Check the application token, user or group key, and device name.";
  Notification shortToken = ch, longDevice = ch;
  shortToken.token = std::string(kToken).substr(1);
  longDevice.device = std::string(26, 'd');
  const std::vector<Case> cases = {
      {ch, "/answer/200/ok", "", false},
      {ch, "/answer/200/zero", rejected, true},
      {ch, "/answer/200/html", "Pushover returned an unreadable response.", false},
      {ch, "/answer/200/big", "Pushover returned an unreadable response.", false},
      {ch, "/answer/200/none", "Pushover returned an unreadable response.", false},
      {ch, "/answer/429/none", "Pushover quota reached. Check usage in your Pushover account.", true},
      {ch, "/answer/400/ok", rejected, true},
      {ch, "/answer/503/html", "Pushover is temporarily unavailable.", false},
      {ch, "/answer/201/ok", "Pushover is temporarily unavailable.", false},
      {shortToken, "", "Pushover application token must contain 30 letters or digits", true},
      {longDevice, "", "Pushover device name must be 1–25 letters, digits, underscores or hyphens", true},
  };
  for (const auto& c : cases) {
    const size_t before = Requests().size();
    const std::string api = base_ + c.answer;
    setenv("VELLASTONE_PUSHOVER_API", api.c_str(), 1);
    auto sent = SendNotification("hello", c.channel);
    EXPECT_EQ(Requests().size(), before + (c.answer.empty() ? 0 : 1)) << c.answer;
    if (c.error.empty()) {
      EXPECT_TRUE(sent) << c.answer << ": " << sent.error().message;
      continue;
    }
    ASSERT_FALSE(sent) << c.answer;
    EXPECT_EQ(sent.error().message, c.error) << c.answer;
    EXPECT_TRUE(sent.error().shown) << c.answer;
    EXPECT_EQ(sent.error().permanent, c.permanent) << c.answer;
    ExpectNoSecret(sent.error().message);
  }
}

TEST_F(ChannelsTest, EmailOverStartTLSArrivesWhole) {
  ASSERT_TRUE(StartSMTP("starttls"));
  // Lines that would end the message early or smuggle a second one: a lone dot, a dot-led
  // line, bare CR and LF.
  const std::string text = "Vellastone · HIGH\n.\n..two dots\r\nQUIT\rtoken=bot-secret\n.";
  auto sent = SendEmail(text, Mail(smtp_.Port()));
  ASSERT_TRUE(sent) << sent.error().message;
  const auto mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["from"], "monitor@home.test");
  EXPECT_EQ(mails[0]["to"], Value::array({"owner@home.test"}));
  EXPECT_EQ(mails[0]["tls"], true);
  EXPECT_EQ(mails[0]["login"], Value::array({"monitor", "mail-password"}));
  EXPECT_EQ(mails[0]["content"],
            "From: monitor@home.test\r\nTo: owner@home.test\r\nSubject: Vellastone activity\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n\r\n"
            "Vellastone · HIGH\r\n.\r\n..two dots\r\nQUIT\r\ntoken=bot-secret\r\n.\r\n");

  // Through the channel table the text is redacted first.
  ASSERT_TRUE(SendNotification("token=bot-secret", Mail(smtp_.Port())));
  EXPECT_NE(Mails().back()["content"].get<std::string>().find("token=[redacted]"), std::string::npos);
}

TEST_F(ChannelsTest, EmailFailures) {
  ASSERT_TRUE(StartSMTP("plain"));
  // A server that offers no STARTTLS gets nothing, not even the sign-in.
  auto sent = SendEmail("hello", Mail(smtp_.Port()));
  ASSERT_FALSE(sent);
  ExpectNoSecret(sent.error().message);
  EXPECT_TRUE(Mails().empty());
  smtp_.Stop();

  ASSERT_TRUE(StartSMTP("starttls"));
  Notification broken = Mail(smtp_.Port());
  broken.to = "owner@home.test\r\nRCPT TO:<other@elsewhere.test>";
  sent = SendEmail("hello", broken);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "invalid email settings");
  broken = Mail(smtp_.Port());
  broken.host = "127.0.0.1/evil";
  sent = SendEmail("hello", broken);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "invalid email settings");

  // Without the test authority the server's certificate is not trusted.
  unsetenv("VELLASTONE_CA_FILE");
  sent = SendEmail("hello", Mail(smtp_.Port()));
  ASSERT_FALSE(sent);
  ExpectNoSecret(sent.error().message);
  EXPECT_TRUE(Mails().empty());
}

TEST_F(ChannelsTest, EmailPortsChooseTheTLSStart) {
  // Port 0 means 587 with STARTTLS; 465 is TLS from the first byte. Both ports need root.
  if (!StartSMTP("starttls", "587")) GTEST_SKIP() << "port 587 unavailable";
  ASSERT_TRUE(SendEmail("via 587", Mail(0)));
  smtp_.Stop();
  if (!StartSMTP("implicit", "465")) GTEST_SKIP() << "port 465 unavailable";
  auto sent = SendEmail("via 465", Mail(465));
  ASSERT_TRUE(sent) << sent.error().message;
  const auto mails = Mails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[1]["tls"], true);
}

}  // namespace
}  // namespace core
