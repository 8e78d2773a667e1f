#include "sdk/json.h"

#include <gtest/gtest.h>

namespace sdk {
namespace {

struct Inner {
  std::string name;
  int32_t size = 0;
  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("size", size, kOmitEmpty);
  }
  bool operator==(const Inner&) const = default;
};

struct Record {
  bool on = false;
  int64_t count = 0;
  uint16_t port = 0;
  double ratio = 0;
  std::string text;
  Bytes blob;
  RawJSON raw;
  StringMap persona;
  std::optional<Inner> inner;
  std::vector<Inner> list;
  std::map<std::string, int64_t> counts;
  template <class V>
  void Fields(V& v) {
    v("on", on);
    v("count", count, kOmitEmpty);
    v("port", port);
    v("ratio", ratio, kOmitEmpty);
    v("text", text);
    v("blob", blob, kOmitEmpty);
    v("raw", raw);
    v("persona", persona);
    v("inner", inner, kOmitEmpty);
    v("list", list, kOmitEmpty);
    v("counts", counts, kOmitEmpty);
  }
  bool operator==(const Record&) const = default;
};

TEST(JSON, RecordRoundTripsToTheSameBytes) {
  Record r;
  r.on = true;
  r.count = -5;
  r.port = 8080;
  r.ratio = 0.25;
  r.text = "a<b>&\"\\\n\x01 \xe2\x80\xa8 \xc3\xa9";
  r.blob = std::string("\x00\xff", 2);
  r.raw = R"({"k":[1,2.5,"x"]})";
  r.persona = {{"z", "1"}, {"a", "2"}};
  r.inner = Inner{"in", 3};
  r.list = {{"x", 0}, {"y", 1}};
  r.counts = {{"n", 7}};
  const std::string text = json::Encode(r);
  EXPECT_EQ(text,
            R"({"on":true,"count":-5,"port":8080,"ratio":0.25,)"
            R"("text":"a\u003cb\u003e\u0026\"\\\n\u0001 \u2028 é","blob":"AP8=","raw":{"k":[1,2.5,"x"]},)"
            R"("persona":{"a":"2","z":"1"},"inner":{"name":"in","size":3},"list":[{"name":"x"},{"name":"y","size":1}],)"
            R"("counts":{"n":7}})");
  Record back;
  ASSERT_TRUE(json::Decode(text, back));
  EXPECT_EQ(back, r);
  EXPECT_EQ(json::Encode(back), text);
}

TEST(JSON, EmptyValuesAndNulls) {
  EXPECT_EQ(json::Encode(Record{}), R"({"on":false,"port":0,"text":"","raw":null,"persona":null})");
  Record r;
  r.text = "kept";
  r.list = {{"x", 0}};
  ASSERT_TRUE(json::Decode(R"({"text":null,"list":null,"raw":null,"blob":null})", r));
  EXPECT_EQ(r.text, "kept");
  EXPECT_TRUE(r.list.empty());
  // Invalid UTF-8 is repaired on the way out.
  EXPECT_EQ(json::Encode(std::string("a\xff")), "\"a\\ufffd\"");
}

TEST(JSON, DecodingFailures) {
  struct Row {
    const char* text;
    bool strict;
    const char* want;  // "" when it decodes
  };
  const Row rows[] = {
      {R"({"text":"x","extra":1})", true, "json: unknown field \"extra\""},
      {R"({"inner":{"name":"n","deep":1}})", true, "json: unknown field \"inner.deep\""},
      {R"({"text":"x","extra":{"a":[1]}})", false, ""},
      {R"({"port":70000})", true, "json: cannot decode \"port\" as integer"},
      {R"({"port":-1})", true, "json: cannot decode \"port\" as unsigned integer"},
      {R"({"count":1.5})", true, "json: cannot decode \"count\" as integer"},
      {R"({"text":5})", true, "json: cannot decode \"text\" as string"},
      {R"({"blob":"Zg="})", true, "json: illegal base64 data in \"blob\""},
      {R"({"list":[{"name":1}]})", true, "json: cannot decode \"list[0].name\" as string"},
      {R"({"persona":{"a":1}})", true, "json: cannot decode \"persona.a\" as string"},
      {R"([])", true, "json: cannot decode value as object"},
      {R"({"text":"x"} {})", true, "json: the document root must not be followed by other values at offset 13"},
      {R"({"text":"x")", true, "json: missing a comma or '}' after an object member at offset 11"},
      {" \n{}\n ", true, ""},
  };
  for (const Row& row : rows) {
    Record r;
    const auto got = json::Decode(row.text, r, row.strict);
    EXPECT_EQ(got ? std::string() : got.error(), row.want) << row.text;
  }
  std::string deep(json::kMaxDepth + 1, '[');
  deep += std::string(json::kMaxDepth + 1, ']');
  EXPECT_EQ(json::Parse(deep).error(), "json: nesting too deep");
  EXPECT_TRUE(json::Parse(deep.substr(1, 2 * json::kMaxDepth)));
}

TEST(JSON, WriterAndDocumentTexts) {
  auto doc = json::Parse(R"( {"a" : [true, null, -0.0, 1e300, 18446744073709551615, -9223372036854775808, 3.0], "b":{}} )");
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::Write(*doc), R"({"a":[true,null,-0,1e300,18446744073709551615,-9223372036854775808,3],"b":{}})");
  json::Writer w;
  w.BeginObject();
  w.Key("list");
  w.BeginArray();
  w.Int(1);
  w.String("two");
  w.BeginObject();
  w.EndObject();
  w.Raw("[3]");
  w.EndArray();
  w.Key("x");
  w.Double(0.1);
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"list":[1,"two",{},[3]],"x":0.1})");
}

// The writer's buffer grows past its first room, keeps its text when str() has cut it to size and
// the writing goes on, and starts afresh after Take.
TEST(JSON, WriterGrowsAndGoesOnAfterItsText) {
  json::Writer w;
  w.BeginArray();
  w.Int(INT64_MIN);
  w.Int(INT64_MAX);
  w.Int(0);
  w.Int(-7);
  w.Uint(UINT64_MAX);
  EXPECT_EQ(w.str(), "[-9223372036854775808,9223372036854775807,0,-7,18446744073709551615");
  const std::string long_text(1000, 'x');
  w.String(long_text);
  w.Key("k<");
  w.EndArray();
  const std::string want = "[-9223372036854775808,9223372036854775807,0,-7,18446744073709551615,\"" + long_text +
                           "\",\"k\\u003c\":]";
  EXPECT_EQ(w.str(), want);
  EXPECT_EQ(w.Take(), want);
  w.BeginObject();
  w.EndObject();
  EXPECT_EQ(w.Take(), "{}");
}

}  // namespace
}  // namespace sdk
