#include "core/config/redact.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace core {
namespace {

TEST(Redact, MasksCredentials) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"GET / HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYXNz\r\nHost: cam\r\n",
       "GET / HTTP/1.1\r\nAuthorization: [redacted]\r\nHost: cam\r\n"},
      {"proxy-authorization:Bearer abc", "proxy-authorization: [redacted]"},
      {"COOKIE: a=1; b=2\nnext", "COOKIE: [redacted]\nnext"},
      {"Set-Cookie: sid=9; Path=/", "Set-Cookie: [redacted]"},
      {"X-API-Key: k-123", "X-API-Key: [redacted]"},
      {R"(user=admin password="hun ter2" next)", R"(user=admin password="[redacted]" next)"},
      {R"(pwd='it\'s' x)", R"(pwd='[redacted]' x)"},
      {"login?token=abc123&next=/home", "login?token=[redacted]&next=/home"},
      {"access_token: eyJ0eXAi rest", "access_token: [redacted] rest"},
      {"SECRET=s3cr3t;other", "SECRET=[redacted];other"},
      {R"({"apiKey": "k", "user": "u"})", R"({"apiKey": "[redacted]", "user": "u"})"},
      {R"({"password":"a\"b"})", R"({"password":"[redacted]"})"},
      {"auth_response=deadbeef", "auth_response=[redacted]"},
      {"password=\"", "password=[redacted]"},
      {R"(<ns:Password type="text">pw</ns:Password>)", R"(<ns:Password type="text">[redacted]</ns:Password>)"},
      {"<userName>admin</userName><b>x</b>", "<userName>[redacted]</userName><b>x</b>"},
      {"<token/>", "<token/>"},
      {"rtsp://admin:12345@192.168.1.10:554/stream", "rtsp://[redacted]@192.168.1.10:554/stream"},
      {"see HTTPS://u:p@host/x and http://host/y", "see HTTPS://[redacted]@host/x and http://host/y"},
      {"ftp://u:p@host/", "ftp://u:p@host/"},
      {"nothing secret here", "nothing secret here"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    const std::string once = Redact(c.in);
    EXPECT_EQ(once, c.out) << base::Quote(c.in);
    EXPECT_EQ(Redact(once), once) << base::Quote(c.in);
  }
}

TEST(Redact, CutsLongTexts) {
  EXPECT_EQ(Redact(std::string(kRedactLimit, 'a')), std::string(kRedactLimit, 'a'));
  EXPECT_EQ(Redact(std::string(40000, 'a')), std::string(kRedactLimit, 'a') + " [truncated]");

  // The cut falls inside a two-byte character, which the repair turns into U+FFFD.
  const std::string text = std::string(kRedactLimit - 1, 'a') + "\xc3\xa9" + std::string(100, 'b');
  EXPECT_EQ(Redact(text), std::string(kRedactLimit - 1, 'a') + "\xEF\xBF\xBD [truncated]");

  const std::string masked = Redact("password=x " + std::string(40000, 'a'));
  EXPECT_TRUE(masked.starts_with("password=[redacted] aaa"));
  EXPECT_TRUE(masked.ends_with("a [truncated]"));
}

}  // namespace
}  // namespace core
