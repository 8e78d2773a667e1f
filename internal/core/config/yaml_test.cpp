#include "core/config/yaml.h"

#include <gtest/gtest.h>

#include "sdk/wire.h"

namespace core {
namespace {

struct Item {
  std::string name;
  int64_t count = 0;
  bool on = false;
  std::vector<std::string> tags;
  sdk::StringMap labels;
  std::string note;
  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("count", count, base::json::kOmitEmpty);
    v("on", on);
    v("tags", tags, base::json::kOmitEmpty);
    v("labels", labels, base::json::kOmitEmpty);
    v("note", note, kJSONOnly);
  }
  bool operator==(const Item&) const = default;
};

TEST(YAML, TextsThatLookLikeOtherTypesRoundTrip) {
  Item item{.name = "true", .count = -3, .on = true, .tags = {"1.0.5", "null", "~", "", "a: b", "- x", "#c", "multi\nline\n", " pad "}};
  item.labels = {{"yes", "0x10"}, {"key", "{\"online\":true}"}};
  item.note = "json only";
  const std::string text = yaml::Encode(item);
  EXPECT_EQ(text.find("note"), std::string::npos);
  EXPECT_NE(text.find("name: \"true\""), std::string::npos);
  Item back;
  ASSERT_TRUE(yaml::Decode(text, back));
  item.note.clear();
  EXPECT_EQ(back, item);
}

TEST(YAML, StrictDecodingNamesTheProblemAndItsLine) {
  Item out;
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"name: a\ncolour: red\n", R"(yaml: line 2: unknown field "colour")"},
      {"name: a\nname: b\n", R"(yaml: line 2: key "name" given twice)"},
      {"name: a\ncount: many\n", R"(yaml: line 2: cannot decode "many" into "count" of type integer)"},
      {"name: a\ncount: \"3\"\n", R"(yaml: line 2: cannot decode "3" into "count" of type integer)"},
      {"name: a\ncount: 99999999999999999999\n", R"(yaml: line 2: cannot decode "99999999999999999999" into "count" of type integer)"},
      {"name: [a]\n", R"(yaml: line 1: cannot decode a list into "name" of type string)"},
      {"name: a\non: maybe\n", R"(yaml: line 2: cannot decode "maybe" into "on" of type boolean)"},
      {"name: a\nlabels: {k: [v]}\n", R"(yaml: line 2: cannot decode a list into "labels.k" of type string)"},
      {"name: a\nnote: hidden\n", R"(yaml: line 2: unknown field "note")"},
      {"name: {a\n", nullptr},
      {"- a\n", R"(yaml: line 1: cannot decode a list into "" of type object)"},
  };
  for (const auto& c : cases) {
    const auto st = yaml::Decode(c.text, out);
    ASSERT_FALSE(st) << c.text;
    if (c.want) {
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
  EXPECT_TRUE(yaml::Decode("name: a\ncolour: red\n", out, /*strict=*/false));
  EXPECT_TRUE(yaml::Decode("name: a\ncount: ~\non: yes\n", out));
  EXPECT_TRUE(out.on);
}

struct Grid {
  std::vector<std::vector<std::vector<std::vector<std::string>>>> cells;
  template <class V>
  void Fields(V& v) {
    v("cells", cells);
  }
};

TEST(YAML, AliasesCannotBlowUpTheDecoder) {
  // 40^4 cells from a few hundred bytes of text.
  const auto list = [](std::string_view item) {
    std::string s = "[";
    for (int i = 0; i < 40; ++i) s += (i ? ", " : "") + std::string(item);
    return s + "]";
  };
  const std::string bomb = "a: &a " + list("x") + "\nb: &b " + list("*a") + "\nc: &c " + list("*b") + "\ncells: " + list("*c") + "\n";
  Grid out;
  const auto st = yaml::Decode(bomb, out, /*strict=*/false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("document too large"), std::string::npos);
}

}  // namespace
}  // namespace core
