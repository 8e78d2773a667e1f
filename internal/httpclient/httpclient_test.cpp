#include <gtest/gtest.h>

#include "httpclient/httpclient.h"

namespace httpclient {
namespace {

TEST(ParseURL, Parts) {
  struct Case {
    std::string text;
    bool ok;
    std::string scheme, host, port, path;
    bool userinfo = false, query = false, fragment = false;
  };
  const std::vector<Case> cases = {
      {"https://hooks.example/services/T0/B1", true, "https", "hooks.example", "", "/services/T0/B1"},
      {"HTTP://127.0.0.1:8080/", true, "http", "127.0.0.1", "8080", "/"},
      {"http://[::1]:9/", true, "http", "::1", "9", "/"},
      {"http://127.0.0.1:9", true, "http", "127.0.0.1", "9", ""},
      {"https://user:pw@example/x?q=1#f", true, "https", "example", "", "/x", true, true, true},
      {"https:///x", true, "https", "", "", "/x"},
      {"/relative/only", false, "", "", "", ""},
      {"not a url", false, "", "", "", ""},
      {"", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_EQ(u.has_value(), c.ok) << c.text;
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->userinfo, c.userinfo) << c.text;
    EXPECT_EQ(u->query, c.query) << c.text;
    EXPECT_EQ(u->fragment, c.fragment) << c.text;
  }
}

TEST(PathEscape, OneSegment) {
  EXPECT_EQ(PathEscape("123456:AAE-x_y.z~"), "123456:AAE-x_y.z~");
  EXPECT_EQ(PathEscape("a/../b?c#d e%"), "a%2F..%2Fb%3Fc%23d%20e%25");
  EXPECT_EQ(PathEscape("é"), "%C3%A9");
}

}  // namespace
}  // namespace httpclient
