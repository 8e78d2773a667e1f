#include "sdk/json_stream.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "sdk/abi.h"

namespace sdk {
namespace {

// The streaming decoder must agree with the document decoder, leniently, on every call input:
// the same record where both accept, and a refusal where the document decoder refuses.
TEST(JSONStream, AgreesWithTheDocumentDecoderOnCallInputs) {
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  const char* texts[] = {
      R"({"abi":1,"kind":"connect","data":"","state":null,"persona":{"hostname":"home-cache"}})",
      R"( {"localAddress":"192.0.2.10:80","abi":1,"data":"KjENCiQ0DQpQSU5HDQo=","state":{"count":1,"keys":{}},"persona":{},"kind":"data","files":{"a":"b\nc"}} )",
      R"({"passive":{"bytes":12,"sha256":"ab","address":"x"},"endpoints":[{"transport":"tcp","port":21},{"port":-3}],"abi":1})",
      R"({"simulation":{"seq":1, "objects":{"k":[1,2.5e3,true,null,"\u003c\ud83d\ude00"]}},"simulationVersion":1})",
      R"({"abi":1,"abi":2,"kind":"first","kind":7})",
      R"({"abi\u0000":2,"ab":3,"abix":4,"":5,"abi":1})",
      R"({"future":{"member":[1,{"x":null}]},"abi":1,"kind":"k\"\\\/\b\f\n\r\t\u0000"})",
      R"({"abi":null,"data":null,"persona":null,"passive":null,"endpoints":null})",
      R"({"abi":-9223372036854775808})",
      R"({"abi":9223372036854775807,"data":"AQID"})",
      R"({"state":"text","simulation":-0.5})",
      R"({})",
      R"({"kind":"lone \udc00 low surrogate"})",
      R"({"persona":{"b":"1","a":"2","b":"3","c":"\u0041"},"files":{"x":""}})",
      R"({"persona":{"a":null,"b":"x"},"commands":{"c":nul}})",
      R"({"persona":{"a":null,"b":"x"}})",
      R"({"kind":"0123456\"89abcdef\\","abi":1})",
      // Refused by both.
      R"({"kind":"\ud800"})",
      R"({"abi":9223372036854775808})",
      R"({"abi":1.0})",
      R"({"abi":1e3})",
      R"({"abi":01})",
      R"({"abi":"1"})",
      R"({"kind":1})",
      R"({"data":"not base64!"})",
      R"({"persona":{"a":1}})",
      R"({"endpoints":{}})",
      R"({"passive":[]})",
      R"({"kind":"a\u12"})",
      R"({"kind":"\ud800"})",
      R"({"kind":"tab	inside"})",
      R"({"kind":"x\q"})",
      R"({"abi":1,})",
      R"({"abi":1} {})",
      R"({"abi":1)",
      R"({"abi":tru})",
      R"({"future":nul})",
      R"({"future":-})",
      R"({"future":1.})",
      R"([])",
      R"()",
  };
  for (const char* text : texts) {
    Input streamed, parsed;
    const bool ok = json::DecodeStream(text, streamed);
    const bool want = static_cast<bool>(json::Decode(text, parsed, /*strict=*/false));
    EXPECT_EQ(ok, want) << text;
    if (ok && want) {
      EXPECT_EQ(streamed, parsed) << text;
    }
  }
  for (const std::string& nested : {deep, too_deep}) {
    const std::string text = R"({"future":)" + nested.substr(1, nested.size() - 2) + "}";
    Input streamed, parsed;
    EXPECT_EQ(json::DecodeStream(text, streamed), static_cast<bool>(json::Decode(text, parsed, false))) << nested.size();
  }
}

// A value text the writer would give unchanged is taken as it stands; every other one is parsed
// and written again. Either way the result is the written form.
TEST(JSONStream, TakesWrittenValuesAsTheyStand) {
  const char* texts[] = {
      R"({"buffer":"KjENCg==","keys":{"0:YQ==":{"key":"YQ==","value":"Yg==","expires":1734567890123}},"count":2})",
      R"([1,-2,0,123456789012345678,true,false,null,{},[],""])",
      R"({"q":"a\"b\\c\n\r\t\b\f\u0000\u001f\u003c\u003e\u0026"})",
      R"({"a": 1})",
      R"({"a":1.5,"b":1e2,"c":-0,"d":1234567890123456789,"e":-9223372036854775808})",
      R"({"u":"\u0041\/\u00e9\u2028","v":"\u000a","w":"\u003C","x":"<>&","y":"é"})",
      R"({"k":"\ud83d\ude00","l":"\u007f"})",
  };
  for (const char* text : texts) {
    Input in;
    const std::string wrapped = std::string(R"({"abi":1,"state":)") + text + "}";
    ASSERT_TRUE(json::DecodeStream(wrapped, in)) << text;
    auto doc = json::Parse(text);
    ASSERT_TRUE(doc) << text;
    const std::string written = json::Write(*doc);
    EXPECT_EQ(in.state, written) << text;
    if (json::stream::IsWritten(text)) {
      EXPECT_EQ(written, text);
    }
  }
  EXPECT_TRUE(json::stream::IsWritten(texts[0]));
  EXPECT_TRUE(json::stream::IsWritten(texts[1]));
  EXPECT_TRUE(json::stream::IsWritten(texts[2]));
}

// The one pass over a state measures the written value exactly, whatever follows it, and leaves
// every other text, and one nested deeper than the decoder allows, to the longer way.
TEST(JSONStream, MeasuresWrittenValuesInOnePass) {
  const std::string after = R"(,"next":1})";
  const char* written[] = {
      R"({"a":[1,"x",{},[]],"b":null,"c":true,"d":false,"e":-12})",
      R"("a long string of plain text\n\u0001 and \u003c")",
      R"(123456789012345678)",
      R"([])",
      R"(0)",
  };
  for (const char* text : written) {
    EXPECT_EQ(json::stream::WrittenLength(std::string(text) + after, 0), std::string_view(text).size()) << text;
    EXPECT_TRUE(json::stream::IsWritten(text)) << text;
  }
  const char* others[] = {
      R"({"a": 1})", "1.5", "1e3", "-0", "01", "1234567890123456789", R"("\/")", "\"\xc3\xa9\"",
      R"("\u0041")", R"("\u000A")", R"("<")", R"({"a"})", R"({"a":})", "[1,]", "[1 ]", R"("abc)", "tru",
      "nul", "{", "[", "", "}", R"({1:2})", "\"a\tb\"",
  };
  for (const char* text : others) EXPECT_EQ(json::stream::WrittenLength(text, 0), 0u) << text;
  const std::string deepest = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
  EXPECT_EQ(json::stream::WrittenLength(deepest, 0), deepest.size());
  EXPECT_EQ(json::stream::WrittenLength(deepest, 1), 0u);
  // As a state, the deepest value the decoder takes is one level less, inside the Input.
  for (size_t levels : {json::kMaxDepth - 1, json::kMaxDepth}) {
    const std::string text = R"({"state":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    Input streamed, parsed;
    const bool ok = json::DecodeStream(text, streamed);
    EXPECT_EQ(ok, static_cast<bool>(json::Decode(text, parsed, false))) << levels;
    EXPECT_EQ(ok, levels < json::kMaxDepth) << levels;
    if (ok) {
      EXPECT_EQ(streamed.state, text.substr(9, text.size() - 10));
    }
  }
}

// Long strings are scanned eight bytes at a time on both sides: a character that needs an escape
// is found wherever it sits in a word, and reads back as it was.
TEST(JSONStream, EscapesAreFoundAnywhereInLongStrings) {
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"},
      {"\n", "\\n"}, {"\x01", "\\u0001"}, {"\x1f", "\\u001f"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\\ufffd"},
  };
  for (const auto& [raw, written] : specials) {
    // Short strings and long ones, followed by the input's end or by more text.
    for (size_t tail : {0, 3, 20}) {
      for (size_t at = 0; at <= 20; ++at) {
        const std::string text = std::string(at, 'a') + raw + std::string(tail, 'b');
        const std::string want = "\"" + std::string(at, 'a') + written + std::string(tail, 'b') + "\"";
        std::string out;
        json::AppendString(out, text);
        EXPECT_EQ(out, want) << at;
        json::Writer w;
        w.String(text);
        EXPECT_EQ(w.str(), want) << at;
        for (const std::string& input : {out, out + R"(,"more text after it")"}) {
          json::stream::Scanner in(input);
          std::string back;
          ASSERT_TRUE(in.ReadString(back)) << input;
          if (raw != "\xff") {
            EXPECT_EQ(back, text);
          }
        }
      }
    }
  }
}

// A map value that is a known text's written form is that text; the same text written another
// way, a longer or shorter one, and the form outside a map read as ever.
TEST(JSONStream, KnownTextsAreTakenInOneComparison) {
  static const std::string known = "version: 1\nroutes:\n- id: \"a<b>&c\"\n  path: /x\\y \xc3\xa9" + std::string(300, 'z');
  json::KnowText(known);
  std::string form;
  json::AppendString(form, known);
  const std::string spelled_out = [&] {
    std::string f = form;
    f.replace(f.find("\\n"), 2, "\\u000a");
    return f;
  }();
  const std::string shorter = form.substr(0, form.size() - 2) + "\"";
  const std::string longer = form.substr(0, form.size() - 1) + "more\"";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"abi":1,"files":{"http-routes.yaml":)" + form + "}}", known},
      {R"({"abi":1,"files":{"a":"b","http-routes.yaml":)" + form + R"(,"c":"d"}})", known},
      {R"({"abi":1,"files":{"http-routes.yaml":)" + spelled_out + "}}", known},
      {R"({"abi":1,"files":{"http-routes.yaml":)" + shorter + "}}", known.substr(0, known.size() - 1)},
      {R"({"abi":1,"files":{"http-routes.yaml":)" + longer + "}}", known + "more"},
  };
  for (const auto& [text, want] : cases) {
    Input streamed, parsed;
    ASSERT_TRUE(json::DecodeStream(text, streamed)) << text;
    ASSERT_TRUE(json::Decode(text, parsed, false)) << text;
    EXPECT_EQ(streamed.files.Get("http-routes.yaml"), want);
    EXPECT_EQ(streamed, parsed);
  }
  for (const std::string& other : {spelled_out, shorter, longer}) {
    json::stream::Scanner at(other);
    std::string_view v;
    EXPECT_FALSE(at.ReadKnownText(v));
    EXPECT_EQ(at.Position(), 0u);
  }
  const std::string followed = form + ",";
  json::stream::Scanner at(followed);
  std::string_view v;
  ASSERT_TRUE(at.ReadKnownText(v));
  EXPECT_EQ(v.data(), known.data());
  EXPECT_EQ(at.Rest(), ",");
  Input in;
  ASSERT_TRUE(json::DecodeStream(R"({"abi":1,"kind":)" + form + R"(,"persona":{"p":)" + form + "}}", in));
  EXPECT_EQ(in.kind, known);
  EXPECT_EQ(in.persona.Get("p"), known);
  // A form cut short by the input's end is no string at all.
  EXPECT_FALSE(json::DecodeStream(R"({"abi":1,"files":{"f":)" + form.substr(0, form.size() - 1), in));
}

struct Item {
  std::string name;
  int32_t size = 0;
  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("size", size);
  }
  bool operator==(const Item&) const = default;
};

struct State {
  bool on = false;
  uint16_t port = 0;
  int8_t small = 0;
  uint64_t big = 0;
  double ratio = 0;
  std::optional<Item> item;
  std::vector<Item> items;
  std::map<std::string, int64_t> counts;
  std::map<std::string, Item> byName;
  template <class V>
  void Fields(V& v) {
    v("on", on);
    v("port", port);
    v("small", small);
    v("big", big);
    v("ratio", ratio);
    v("item", item);
    v("items", items);
    v("counts", counts);
    v("byName", byName);
  }
  bool operator==(const State&) const = default;
};

// Session states are decoded strictly: the same verdicts and values as the document decoder.
TEST(JSONStream, AgreesWithTheDocumentDecoderOnStates) {
  const char* texts[] = {
      R"({"on":true,"port":65535,"small":-128,"big":18446744073709551615,"ratio":0.1})",
      R"({"ratio":1e-7,"item":{"name":"a","size":-2147483648},"items":[{"name":"b"},{}]})",
      R"({"counts":{"a":1,"b":-2,"a":3},"byName":{"x":{"name":"y","size":1}},"port":null})",
      R"({"port":-0,"ratio":-0,"item":null,"items":null,"counts":{}})",
      R"({"port":65536})",
      R"({"port":-1})",
      R"({"small":128})",
      R"({"big":18446744073709551616})",
      R"({"ratio":"1"})",
      R"({"on":1})",
      R"({"item":{"name":"a","extra":1}})",
      R"({"unknown":1})",
      R"({"byName":{"x":{"name":1}}})",
      R"({"counts":{"a":1.5}})",
      R"("text")",
  };
  for (const char* text : texts) {
    for (bool strict : {true, false}) {
      State streamed, parsed;
      const bool ok = json::DecodeStream(text, streamed, strict);
      const bool want = static_cast<bool>(json::Decode(text, parsed, strict));
      EXPECT_EQ(ok, want) << text << (strict ? " strict" : "");
      if (ok && want) {
        EXPECT_EQ(streamed, parsed) << text;
      }
    }
  }
}

}  // namespace
}  // namespace sdk
