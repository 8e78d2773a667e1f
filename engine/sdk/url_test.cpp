#include "sdk/url.h"

#include <gtest/gtest.h>

namespace sdk {
namespace {

TEST(URL, RequestTargetDecodesThePathAndKeepsTheGoodQueryPairs) {
  RequestTarget t;
  ASSERT_TRUE(ParseRequestTarget("/a%20b/c+d?x=1&y=a+b%21&&=e&flag&bad=%g1&semi=a;b&k=2", t));
  EXPECT_EQ(t.path, "/a b/c+d");
  EXPECT_EQ(t.query, (Query{{"x", "1"}, {"y", "a b!"}, {"", "e"}, {"flag", ""}, {"k", "2"}}));
  ASSERT_TRUE(ParseRequestTarget("*", t));
  EXPECT_EQ(t.path, "*");
  for (const char* bad : {"/%2", "/%zz", "relative", "", "/a\x01", "/a\x7f"}) EXPECT_FALSE(ParseRequestTarget(bad, t)) << bad;
}

TEST(URL, QueryParsingReportsLeftOutPairs) {
  Query q;
  EXPECT_TRUE(ParseQuery("a=1&b=%41+c", q));
  EXPECT_FALSE(ParseQuery("c=%4&d=2", q));
  EXPECT_FALSE(ParseQuery("e;f=3", q));
  EXPECT_EQ(q, (Query{{"a", "1"}, {"b", "A c"}, {"d", "2"}}));
  ASSERT_NE(QueryValue(q, "b"), nullptr);
  EXPECT_EQ(*QueryValue(q, "b"), "A c");
  EXPECT_EQ(QueryValue(q, "z"), nullptr);
}

TEST(URL, LenientDecodingKeepsMalformedEscapes) {
  EXPECT_EQ(PercentDecode("%2e%2E/%zz%4+x%"), "../%zz%4 x%");
  std::string out;
  EXPECT_FALSE(Unescape("%4", false, out));
  ASSERT_TRUE(Unescape("a+b%2B", false, out));
  EXPECT_EQ(out, "a+b+");
}

}  // namespace
}  // namespace sdk
