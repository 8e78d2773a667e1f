#include "sdk/xml.h"

#include <gtest/gtest.h>

namespace sdk::xml {
namespace {

// The tokens of doc as one line each: "<space|local attr=value>", "</local>", "text";
// "error: ..." at a failure.
std::vector<std::string> Tokens(std::string_view doc) {
  std::vector<std::string> out;
  Reader r(doc);
  Token t;
  while (r.Next(t)) {
    switch (t.kind) {
      case Kind::kStart: {
        std::string s = "<" + t.name.space + "|" + t.name.local;
        for (const Attr& a : t.attrs) s += " " + a.name.space + "|" + a.name.local + "=" + a.value;
        out.push_back(s + ">");
        break;
      }
      case Kind::kEnd: out.push_back("</" + t.name.local + ">"); break;
      case Kind::kText: out.push_back(t.text); break;
    }
  }
  if (!r.Error().empty()) out.push_back("error: " + r.Error());
  return out;
}

using V = std::vector<std::string>;

TEST(XMLReader, NamespacesReferencesAndSkippedParts) {
  EXPECT_EQ(Tokens(R"(<?xml version="1.0"?><!DOCTYPE x [<!ENTITY e "boom">]><!-- c -->)"
                   R"(<s:E xmlns:s="urn:s" xmlns="urn:d" s:a="1&amp;2" b='&#x41;'><B/>x &lt; <![CDATA[<y>]]></s:E>)"),
            (V{"<urn:s|E urn:s|a=1&2 |b=A>", "<urn:d|B>", "</B>", "x < <y>", "</E>"}));
  // A prefix bound on an inner element goes out of scope with it.
  EXPECT_EQ(Tokens(R"(<a><b xmlns:p="u"><p:c/></b><p:c/></a>)"),
            (V{"<|a>", "<|b>", "<u|c>", "</c>", "</b>", "error: unbound XML namespace prefix"}));
}

TEST(XMLReader, RefusesMalformedDocuments) {
  const struct {
    const char* doc;
    const char* error;
  } cases[] = {
      {"<a><b></a>", "mismatched XML end tag"},
      {"<a>", "unexpected end of XML"},
      {"", "no XML root element"},
      {"<a/><b/>", "more than one XML root element"},
      {"<a>&e;</a>", "unknown XML entity"},
      {"<a>&#0;</a>", "invalid XML reference"},
      {"<a x=1/>", "invalid XML attribute"},
      {"<a x='1' x='2'/>", "duplicate XML attribute"},
      {"text<a/>", "text outside the XML root element"},
      {"<1a/>", "invalid XML name"},
  };
  for (const auto& c : cases) {
    const V tokens = Tokens(c.doc);
    ASSERT_FALSE(tokens.empty()) << c.doc;
    EXPECT_EQ(tokens.back(), std::string("error: ") + c.error) << c.doc;
  }
  std::string deep;
  for (size_t i = 0; i <= Reader::kMaxDepth; ++i) deep += "<a>";
  EXPECT_EQ(Tokens(deep).back(), "error: XML nested too deeply");
}

TEST(EscapeXML, EscapesTheFiveMarkupCharacters) {
  EXPECT_EQ(EscapeXML(R"(a&b'c<d>e"f)"), "a&amp;b&#39;c&lt;d&gt;e&#34;f");
}

}  // namespace
}  // namespace sdk::xml
