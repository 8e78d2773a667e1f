#include "yamlreader/yamlreader.h"

#include <gtest/gtest.h>

namespace yamlreader {
namespace {

Document MustRead(std::string_view text) {
  auto doc = Read(text);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error());
  return doc ? *doc : Document{};
}

TEST(YamlReader, BlockAndFlowCollectionsInOrder) {
  const Document doc = MustRead(
      "# leading comment\n"
      "version: 1\n"
      "routes:\n"
      "  - id: home   # trailing comment\n"
      "    match: {}\n"
      "    paths: [\"/\", '/login', /admin]\n"
      "    headers: {server: nginx, x-a: 'b c'}\n"
      "  -\n"
      "    id: second\n"
      "list:\n"
      "- a\n"
      "- - nested\n"
      "  - two\n"
      "empty:\n"
      "last: ~\n");
  const Node& root = doc.root;
  ASSERT_EQ(root.kind, Kind::kMapping);
  ASSERT_EQ(root.MappingSize(), 5u);
  EXPECT_EQ(root.Key(0).value, "version");
  EXPECT_EQ(root.Key(4).value, "last");
  EXPECT_EQ(ResolvedTag(*root.Find("version")), "!!int");
  const Node& routes = *root.Find("routes");
  ASSERT_EQ(routes.kind, Kind::kSequence);
  ASSERT_EQ(routes.children.size(), 2u);
  const Node& home = routes.children[0];
  EXPECT_EQ(home.line, 4);
  EXPECT_EQ(home.Find("id")->value, "home");
  EXPECT_EQ(home.Find("match")->kind, Kind::kMapping);
  EXPECT_EQ(home.Find("match")->style, Style::kFlow);
  const Node& paths = *home.Find("paths");
  ASSERT_EQ(paths.children.size(), 3u);
  EXPECT_EQ(paths.children[0].style, Style::kDoubleQuoted);
  EXPECT_EQ(paths.children[1].style, Style::kSingleQuoted);
  EXPECT_EQ(paths.children[2].value, "/admin");
  EXPECT_EQ(home.Find("headers")->Find("x-a")->value, "b c");
  EXPECT_EQ(routes.children[1].Find("id")->value, "second");
  const Node& list = *root.Find("list");
  ASSERT_EQ(list.children.size(), 2u);
  EXPECT_EQ(list.children[1].children[1].value, "two");
  EXPECT_TRUE(IsNull(*root.Find("empty")));
  EXPECT_TRUE(IsNull(*root.Find("last")));
  EXPECT_FALSE(doc.more);
}

TEST(YamlReader, ScalarStyles) {
  const Document doc = MustRead(
      "plain: one\n"
      "  two\n"
      "\n"
      "  three\n"
      "single: 'it''s\n"
      "  folded'\n"
      "double: \"tab\\t\\u00e9\\x41 \\\n"
      "   joined\"\n"
      "literal: |\n"
      "  line 1\n"
      "    indented\n"
      "\n"
      "folded: >-\n"
      "  a\n"
      "  b\n"
      "\n"
      "  c\n"
      "keep: |+\n"
      "  x\n"
      "\n"
      "strip: |-\n"
      "  y\n"
      "quoted \"key\": 1\n"
      "'quoted': 2\n");
  const Node& r = doc.root;
  EXPECT_EQ(r.Find("plain")->value, "one two\nthree");
  EXPECT_EQ(r.Find("single")->value, "it's folded");
  EXPECT_EQ(r.Find("double")->value, "tab\t\xC3\xA9" "A joined");
  EXPECT_EQ(r.Find("literal")->value, "line 1\n  indented\n");
  EXPECT_EQ(r.Find("literal")->style, Style::kLiteral);
  EXPECT_EQ(r.Find("folded")->value, "a b\nc");
  EXPECT_EQ(r.Find("keep")->value, "x\n\n");
  EXPECT_EQ(r.Find("strip")->value, "y");
  EXPECT_EQ(r.Find("quoted \"key\"")->value, "1");
  EXPECT_EQ(r.Find("quoted")->value, "2");
}

TEST(YamlReader, PropertiesAliasesAndDocuments) {
  const Document doc = MustRead("a: &x !!str 1\nb: *x\nc: !custom {}\nd: !<tag:yaml.org,2002:int> 5\n---\nmore: 1\n");
  EXPECT_EQ(doc.root.Find("a")->anchor, "x");
  EXPECT_EQ(doc.root.Find("a")->tag, "!!str");
  EXPECT_EQ(ResolvedTag(*doc.root.Find("a")), "!!str");
  EXPECT_EQ(doc.root.Find("b")->kind, Kind::kAlias);
  EXPECT_EQ(doc.root.Find("b")->value, "x");
  EXPECT_EQ(doc.root.Find("c")->tag, "!custom");
  EXPECT_EQ(doc.root.Find("d")->tag, "!!int");
  EXPECT_TRUE(doc.more);
  EXPECT_FALSE(MustRead("---\na: 1\n...\n# only a comment\n").more);
  EXPECT_TRUE(MustRead("a: 1\n...\nb: 2\n").more);
  EXPECT_EQ(MustRead("# nothing\n").root.value, "");
  EXPECT_EQ(MustRead("\xEF\xBB\xBFkey: v\r\nother: w\r\n").root.Find("other")->value, "w");
}

TEST(YamlReader, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"a: 1\na: 2\n", "yaml: line 2: mapping key \"a\" already defined at line 1"},
      {"a: 1\n  b: 2\n", "yaml: line 2: mapping values are not allowed in this context"},
      {"a:\n  - x\n - y\n", "yaml: line 3: bad indentation of a mapping entry"},
      {"- 'x'\n  - y\n", "yaml: line 2: bad indentation of a sequence entry"},
      {"a: 'open\n", "yaml: line 2: found unexpected end of stream while scanning a quoted scalar"},
      {"a: \"\\q\"\n", "yaml: line 1: found unknown escape character while parsing a quoted scalar"},
      {"a: [1, 2\n", "yaml: line 2: found unexpected end of stream inside a flow collection"},
      {"a: [b: c]\n", "yaml: line 1: key: value pairs inside flow sequences are not supported"},
      {"a: *nowhere\n", "yaml: line 1: unknown anchor \"nowhere\" referenced"},
      {"? complex\n", "yaml: line 1: complex mapping keys are not supported"},
      {"%YAML 1.2\n---\na: 1\n", "yaml: line 1: YAML directives are not supported"},
      {"a: !e!tag x\n", "yaml: line 1: found undefined tag handle !e!"},
      {"a:\n\tb: 1\n", "yaml: line 2: found a tab character where indentation is expected"},
      {"a: b: c\n", "yaml: line 1: mapping values are not allowed in this context"},
      {"a: - b\n", "yaml: line 1: block sequence entries are not allowed in this context"},
      {"a: 'x' y\n", "yaml: line 1: unexpected text after a quoted scalar"},
      {"a: 1\n- b\n", "yaml: line 2: did not find expected key"},
      {"a: @x\n", "yaml: line 1: found character that cannot start any token"},
      {"a: \x01\n", "yaml: line 1: control characters are not allowed"},
      {"a: 1\nb: \xC3\n", "yaml: line 2: invalid UTF-8"},
  };
  for (const Case& c : cases) {
    auto doc = Read(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error(), c.error) << c.text;
  }
}

TEST(YamlReader, Limits) {
  Limits limits;
  limits.max_depth = 3;
  EXPECT_TRUE(Read("a: [[1]]\n", limits));
  auto deep = Read("a: [[[1]]]\n", limits);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "yaml: line 1: nesting exceeds 3 levels");
  limits = Limits{};
  limits.max_bytes = 8;
  EXPECT_EQ(Read("a: 123456\n", limits).error(), "yaml: document exceeds 8 bytes");
  limits = Limits{};
  limits.max_nodes = 4;
  EXPECT_EQ(Read("[1, 2, 3, 4]\n", limits).error(), "yaml: line 1: document exceeds 4 nodes");
  std::string text;
  for (int i = 0; i < Limits{}.max_depth; ++i) text += std::string(static_cast<size_t>(i) * 2, ' ') + "k:\n";
  EXPECT_TRUE(Read(text));
  text += std::string(static_cast<size_t>(Limits{}.max_depth) * 2, ' ') + "k: v\n";
  EXPECT_EQ(Read(text).error(), "yaml: line 17: nesting exceeds 16 levels");
}

TEST(YamlReader, DecodingHelpers) {
  const Document doc = MustRead(
      "i: 0x1F\nj: -12\nq: '12'\nb: yes\nt: True\nn:\nf: 1.5\nbig: 9223372036854775808\nlist: [1]\n");
  const Node& r = doc.root;
  EXPECT_EQ(*AsInt(*r.Find("i")), 31);
  EXPECT_EQ(*AsInt(*r.Find("j")), -12);
  EXPECT_EQ(AsInt(*r.Find("q")).error(), "yaml: line 3: cannot read \"12\" as an integer");
  EXPECT_EQ(AsInt(*r.Find("f")).error(), "yaml: line 7: cannot read \"1.5\" as an integer");
  EXPECT_EQ(AsInt(*r.Find("big")).error(), "yaml: line 8: integer \"9223372036854775808\" is out of range");
  EXPECT_EQ(*AsInt(*r.Find("n")), 0);
  EXPECT_TRUE(*AsBool(*r.Find("b")));
  EXPECT_TRUE(*AsBool(*r.Find("t")));
  EXPECT_EQ(*AsString(*r.Find("i")), "0x1F");
  EXPECT_EQ(*AsString(*r.Find("n")), "");
  EXPECT_EQ(AsString(*r.Find("list")).error(), "yaml: line 9: cannot read a sequence as a string");
  EXPECT_EQ(ResolvedTag(*r.Find("f")), "!!float");
  EXPECT_EQ(CheckKeys(r, {"i", "j", "q", "b", "t", "n", "f", "big"}, "the test").error(),
            "yaml: line 9: unknown key \"list\" in the test");
}

}  // namespace
}  // namespace yamlreader
