#include "base/json.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct Endpoint {
  std::string transport;
  int64_t port = 0;
  template <class V>
  void Fields(V& v) {
    v("transport", transport);
    v("port", port);
  }
};

struct Profile {
  std::string id;
  bool enabled = false;
  std::vector<Endpoint> endpoints;
  std::optional<int64_t> limit;
  std::string status;
  std::map<std::string, std::string> persona;
  Time seen;
  json::Value extra;
  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("enabled", enabled);
    v("endpoints", endpoints);
    v("limit", limit, json::kOmitEmpty);
    v("status", status, json::kOmitEmpty);
    v("persona", persona, json::kOmitEmpty);
    v("seen", seen);
    v("extra", extra, json::kOmitEmpty);
  }
};

TEST(JSON, EscapesForHTMLAndRepairsUTF8) {
  json::Value v = std::string("<b>&amp;</b>\xff\xfe ok \xe2\x80\xa8 \x01\n\"\\ \xc3\xa9");
  EXPECT_EQ(json::Write(v), R"("\u003cb\u003e\u0026amp;\u003c/b\u003e\ufffd\ufffd ok \u2028 \u0001\n\"\\ é")");
}

TEST(JSON, RecordKeepsDeclaredOrderAndOmitsEmpty) {
  Profile p;
  p.id = "redis";
  p.endpoints = {{"tcp", 6379}};
  p.seen = Time::FromUnix(1700000000);
  EXPECT_EQ(json::Encode(p),
            R"({"id":"redis","enabled":false,"endpoints":[{"transport":"tcp","port":6379}],)"
            R"("seen":"2023-11-14T22:13:20.000000000Z"})");
  p.limit = 0;
  p.persona = {{"z", "1"}, {"a", "2"}};
  EXPECT_EQ(json::Encode(p),
            R"({"id":"redis","enabled":false,"endpoints":[{"transport":"tcp","port":6379}],"limit":0,)"
            R"("persona":{"a":"2","z":"1"},"seen":"2023-11-14T22:13:20.000000000Z"})");
}

TEST(JSON, IndentedFormMatchesTwoSpaceLayout) {
  Endpoint e{"udp", 161};
  EXPECT_EQ(json::Encode(e, 2), "{\n  \"transport\": \"udp\",\n  \"port\": 161\n}");
  EXPECT_EQ(json::Write(json::Value::object(), 2), "{}");
  EXPECT_EQ(json::Write(json::Value::parse(R"({"a":[],"b":[1,{"c":null}]})"), 2),
            "{\n  \"a\": [],\n  \"b\": [\n    1,\n    {\n      \"c\": null\n    }\n  ]\n}");
}

TEST(JSON, DecodeRoundTrip) {
  Profile p;
  p.id = "x";
  p.enabled = true;
  p.endpoints = {{"tcp", 1}, {"udp", 65535}};
  p.limit = 7;
  p.persona = {{"k", "v"}};
  p.seen = Time::FromUnix(1, 2);
  p.extra = json::Value::parse(R"({"free":[1,"two"]})");
  Profile q;
  ASSERT_TRUE(json::Decode(json::Encode(p), q));
  EXPECT_EQ(json::Encode(q), json::Encode(p));
}

TEST(JSON, StrictDecodeRefusesUnknownMembersAtAnyDepth) {
  Profile p;
  auto top = json::Decode(R"({"id":"a","colour":"red"})", p);
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().Message(), R"(json: unknown field "colour")");
  auto nested = json::Decode(R"({"endpoints":[{"transport":"tcp","port":1,"host":"x"}]})", p);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().Message(), R"(json: unknown field "endpoints[0].host")");
  EXPECT_TRUE(json::Decode(R"({"id":"a","colour":"red"})", p, /*strict=*/false));
  EXPECT_EQ(p.id, "a");
}

TEST(JSON, TypeErrorsNameTheMember) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"enabled":"yes"})", R"(json: cannot decode string into "enabled" of type boolean)"},
      {R"({"endpoints":[{"port":1.5}]})", R"(json: cannot decode number 1.5 into "endpoints[0].port" of type integer)"},
      {R"({"endpoints":[{"port":9223372036854775808}]})",
       R"(json: cannot decode number 9223372036854775808 into "endpoints[0].port" of type integer)"},
      {R"({"endpoints":{}})", R"(json: cannot decode object into "endpoints" of type list)"},
      {R"([1])", R"(json: cannot decode list as object)"},
      {R"({"seen":"yesterday"})", R"(json: seen: parsing time "yesterday": not an RFC 3339 date and time)"},
  };
  for (const auto& c : cases) {
    Profile p;
    auto r = json::Decode(c.text, p);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(JSON, NullKeepsPlainMembersAndEmptiesContainers) {
  Profile p;
  p.id = "keep";
  p.limit = 3;
  p.endpoints = {{"tcp", 1}};
  ASSERT_TRUE(json::Decode(R"({"id":null,"limit":null,"endpoints":null})", p));
  EXPECT_EQ(p.id, "keep");
  EXPECT_FALSE(p.limit);
  EXPECT_TRUE(p.endpoints.empty());
}

TEST(JSON, ParseFailures) {
  EXPECT_FALSE(json::Parse(""));
  EXPECT_FALSE(json::Parse("{} {}"));
  EXPECT_FALSE(json::Parse("{\"a\":}"));
  EXPECT_TRUE(json::Parse("  {\"a\":1}\n"));
  auto deep = json::Parse(std::string(600, '[') + std::string(600, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "json: nesting too deep");
  // Brackets inside strings do not count as nesting.
  EXPECT_TRUE(json::Parse("\"" + std::string(600, '[') + "\""));
  auto repaired = json::Parse("\"a\xff\"");
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->get<std::string>(), "a\xEF\xBF\xBD");
}

TEST(JSON, CompactRemovesOnlyInsignificantSpace) {
  auto c = json::Compact("{ \"a b\" : [ 1 , \"x\\\" y\" ],\n \"c\":\t\"\\u003c\" }");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, R"({"a b":[1,"x\" y"],"c":"\u003c"})");
  EXPECT_FALSE(json::Compact("{"));
}

TEST(JSON, RawMembersKeepTheirExactText) {
  const std::string text = "{ \"a\" : 1, \"s\\u0069gned\" :\n { \"x\" : \"\\u00e9}\\\"\" , \"n\": 1.50 } , \"z\":[] }";
  auto raw = json::RawMember(text, "signed");
  ASSERT_TRUE(raw && *raw) << (raw ? "absent" : raw.error().Message());
  EXPECT_EQ(**raw, "{ \"x\" : \"\\u00e9}\\\"\" , \"n\": 1.50 }");
  auto absent = json::RawMember(text, "b");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_FALSE(json::RawMember("[1]", "a"));
  EXPECT_FALSE(json::RawMember("{\"a\":1", "a"));
  auto twice = json::RawMember(R"({"a":1,"a":2})", "a");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "json: duplicate member \"a\"");

  auto [first, rest] = json::SplitFirstValue("  {\"a\":\"}\"} {\"b\":2}");
  EXPECT_EQ(first, "  {\"a\":\"}\"}");
  EXPECT_EQ(rest, " {\"b\":2}");
  EXPECT_EQ(json::SplitFirstValue("12 3").second, " 3");
}

struct Carrier {
  std::string id;
  json::RawText body;
  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("body", body, json::kOmitEmpty);
  }
};

TEST(JSON, RawTextIsWrittenAsItStands) {
  const Carrier c{"x", {"{ \"e\" : \"\\u00e9\", \"n\" : 1.50 }"}};
  EXPECT_EQ(json::Encode(c), R"({"id":"x","body":{"e":"\u00e9","n":1.50}})");
  EXPECT_EQ(json::Encode(c, 2), "{\n  \"id\": \"x\",\n  \"body\": {\"e\":\"\\u00e9\",\"n\":1.50}\n}");
  EXPECT_EQ(json::Encode(Carrier{"y", {}}), R"({"id":"y"})");
  Carrier back;
  ASSERT_TRUE(json::Decode(json::Encode(c), back));
  EXPECT_TRUE(json::Parse(back.body.text));
}

}  // namespace
}  // namespace base
