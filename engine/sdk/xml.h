// A small XML token reader and text escaping for engines that speak XML documents (SOAP control
// requests, camera sign-ins). It reads well-formed XML 1.0 with namespaces; it never expands
// entities beyond the five predefined ones and character references, and it skips document type
// declarations without reading their internal subset, so a document cannot grow while it is read.
//
//   sdk::xml::Reader r(text);
//   sdk::xml::Token t;
//   while (r.Next(t)) { ... t.kind, t.name.space, t.name.local, t.attrs, t.text ... }
//   if (!r.error().empty()) { ... malformed ... }
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sdk {

// Text escaped for XML: & ' < > " become &amp; &#39; &lt; &gt; &#34;.
std::string EscapeXML(std::string_view s);

namespace xml {

// An element or attribute name: its namespace name (the URI its prefix is bound to; empty when
// none applies) and its local part.
struct Name {
  std::string space;
  std::string local;
};

struct Attr {
  Name name;
  std::string value;
};

enum class Kind { kStart, kEnd, kText };

struct Token {
  Kind kind = Kind::kText;
  Name name;                // kStart and kEnd
  std::vector<Attr> attrs;  // kStart; namespace declarations are not listed
  std::string text;         // kText: character data with references and CDATA decoded
};

class Reader {
 public:
  // Elements nested deeper than this are refused.
  static constexpr size_t kMaxDepth = 64;

  explicit Reader(std::string_view doc) : doc_(doc) {}

  // Reads the next token into t: the start and end of every element (an empty element gives
  // both) and runs of character data; comments, processing instructions and the document type
  // are skipped. False at the end of the document or at the first error, which error() then
  // holds.
  bool Next(Token& t);
  const std::string& Error() const { return err_; }

 private:
  struct Binding {
    std::string prefix;
    std::string uri;
  };
  bool Fail(const char* why);
  bool ReadStart(Token& t);
  bool ReadEnd(Token& t);
  bool ReadText(Token& t);
  bool Skip(std::string_view end);
  bool ReadName(std::string& name);
  bool Resolve(std::string_view qname, bool is_attr, Name& out) const;
  bool Decode(std::string_view raw, std::string& out);
  void SkipSpace();

  std::string_view doc_;
  size_t pos_ = 0;
  std::string err_;
  std::vector<std::string> open_;      // qualified names of the open elements
  std::vector<Binding> bindings_;      // namespace declarations in scope, innermost last
  std::vector<size_t> binding_marks_;  // bindings_ size before each open element's declarations
  bool pending_end_ = false;           // an empty element whose end token is still to come
  Name pending_name_;
  bool root_seen_ = false;
};

}  // namespace xml
}  // namespace sdk
