#include "yamlreader/yamlreader.h"

#include <algorithm>
#include <array>
#include <set>

#include "sdk/encoding.h"

namespace yamlreader {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsFlowIndicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The characters a plain scalar's line must look at: a colon, a comment sign, a line break and
// the flow indicators.
constexpr std::array<bool, 256> kPlainScalarStop = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view(":#\n,[]{}")) t[c] = true;
  return t;
}();

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Checks the stream's characters: well-formed UTF-8 and only the printable characters YAML
// allows (tab and line breaks among the controls). Returns the 1-based line of the first fault,
// or 0.
int FirstBadLine(std::string_view s, std::string& what) {
  int line = 1;
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    // Printable ASCII needs no decoding: nearly every byte of a configuration.
    if (b >= 0x20 && b < 0x7F) {
      ++i;
      continue;
    }
    size_t len;
    const int32_t c = sdk::DecodeRune(s, i, len);
    if (c == '\n') ++line;
    if (c < 0) {
      what = "invalid UTF-8";
      return line;
    }
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F || (c >= 0x80 && c <= 0x9F && c != 0x85) ||
        c == 0xFFFE || c == 0xFFFF) {
      what = "control characters are not allowed";
      return line;
    }
    i += len;
  }
  return 0;
}

class Reader {
 public:
  Reader(std::string text, const Limits& limits) : s_(std::move(text)), limits_(limits) {}

  sdk::expected<Document, std::string> Run();

 private:
  // Every parse step returns false after setting error_.
  bool Fail(std::string message) {
    if (error_.empty()) error_ = "yaml: line " + std::to_string(line_) + ": " + message;
    return false;
  }

  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek(size_t k = 0) const { return pos_ + k < s_.size() ? s_[pos_ + k] : '\0'; }
  int Column() const { return static_cast<int>(pos_ - line_start_); }
  // Whether the character at k is a space, a tab, a line break or the end.
  bool BreakOrBlankAt(size_t k) const {
    const char c = Peek(k);
    return pos_ + k >= s_.size() || c == ' ' || c == '\t' || c == '\n';
  }
  bool AtLineEnd() const { return AtEnd() || Peek() == '\n' || Peek() == '#'; }
  void NextLine() {
    ++pos_;
    ++line_;
    line_start_ = pos_;
  }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(Peek())) ++pos_;
  }
  bool AtDocumentMarker() const {
    if (Column() != 0) return false;
    const std::string_view rest = std::string_view(s_).substr(pos_);
    return (rest.starts_with("---") || rest.starts_with("...")) && BreakOrBlankAt(3);
  }
  // Skips blanks, comments and line breaks; false at the end of the text.
  bool SkipSpace();
  // The same, refusing tabs used as indentation before the content it stops at.
  bool SkipToContent();
  // Skips the rest of the line, which may hold only blanks and a comment.
  bool EndOfLine(std::string_view after);

  Node NewNode(Kind kind, Style style) {
    Node n;
    n.kind = kind;
    n.style = style;
    n.line = line_;
    n.column = Column() + 1;
    return n;
  }
  bool Count() {
    if (++nodes_ > limits_.max_nodes) return Fail("document exceeds " + std::to_string(limits_.max_nodes) + " nodes");
    return true;
  }
  bool Enter() {
    if (++depth_ > limits_.max_depth) return Fail("nesting exceeds " + std::to_string(limits_.max_depth) + " levels");
    return true;
  }

  bool ParseProperties(Node& props, bool flow);
  bool ParseNode(int parent, bool block_ok, Node& out);
  bool ParseBlockMapping(int indent, Node key, Node& out);
  bool ParseMappingValue(int indent, Node& out);
  bool ParseBlockSequence(int indent, Node& out);
  bool ParseKeyAt(int indent, Node& key);
  bool ParsePlain(int parent, bool flow, Node& out, bool& is_key);
  bool FoldQuotedBreak(std::string& value);
  bool ParseSingleQuoted(Node& out);
  bool ParseDoubleQuoted(Node& out);
  bool ParseBlockScalar(int parent, Node& out);
  bool ParseFlow(Node& out);
  bool SkipFlowSpace();
  bool AddEntry(Node& mapping, Node key, Node value);
  bool FollowedByColon();

  std::string s_;
  const Limits& limits_;
  size_t pos_ = 0;
  size_t line_start_ = 0;
  int line_ = 1;
  int depth_ = 0;
  size_t nodes_ = 0;
  std::set<std::string, std::less<>> anchors_;
  std::string error_;
};

bool Reader::SkipSpace() {
  for (;;) {
    SkipBlanks();
    if (AtEnd()) return false;
    if (Peek() == '\n') {
      NextLine();
    } else if (Peek() == '#') {
      while (!AtEnd() && Peek() != '\n') ++pos_;
    } else {
      return true;
    }
  }
}

bool Reader::SkipToContent() {
  if (!SkipSpace()) return false;
  const std::string_view indent = std::string_view(s_).substr(line_start_, pos_ - line_start_);
  if (indent.find('\t') != std::string_view::npos && indent.find_first_not_of(" \t") == std::string_view::npos) {
    return Fail("found a tab character where indentation is expected");
  }
  return true;
}

bool Reader::EndOfLine(std::string_view after) {
  const size_t before = pos_;
  SkipBlanks();
  if (AtEnd() || Peek() == '\n') return true;
  if (Peek() == '#' && (pos_ > before || pos_ == line_start_)) {
    while (!AtEnd() && Peek() != '\n') ++pos_;
    return true;
  }
  return Fail("unexpected text after " + std::string(after));
}

// Anchors and tags before a node, in either order.
bool Reader::ParseProperties(Node& props, bool flow) {
  for (;;) {
    const char c = Peek();
    if (c == '&' && props.anchor.empty()) {
      const size_t begin = ++pos_;
      while (!AtEnd() && !BreakOrBlankAt(0) && !IsFlowIndicator(Peek())) ++pos_;
      if (pos_ == begin) return Fail("did not find expected anchor name");
      props.anchor = s_.substr(begin, pos_ - begin);
      anchors_.insert(props.anchor);
    } else if (c == '!' && props.tag.empty()) {
      const size_t begin = pos_;
      if (Peek(1) == '<') {
        const size_t close = s_.find('>', pos_);
        if (close == std::string::npos || s_.substr(pos_, close - pos_).find('\n') != std::string::npos) {
          return Fail("did not find the end of a verbatim tag");
        }
        pos_ = close + 1;
        props.tag = s_.substr(begin, pos_ - begin);
        constexpr std::string_view kStandard = "!<tag:yaml.org,2002:";
        if (props.tag.starts_with(kStandard)) {
          props.tag = "!!" + props.tag.substr(kStandard.size(), props.tag.size() - kStandard.size() - 1);
        }
      } else {
        ++pos_;
        while (!AtEnd() && !BreakOrBlankAt(0) && !IsFlowIndicator(Peek())) ++pos_;
        props.tag = s_.substr(begin, pos_ - begin);
        const size_t second = props.tag.find('!', 1);
        if (second != std::string::npos && second != 1) return Fail("found undefined tag handle " + props.tag.substr(0, second + 1));
      }
    } else {
      return true;
    }
    if (!BreakOrBlankAt(0) && !(flow && IsFlowIndicator(Peek()))) return Fail("unexpected character after a node property");
    SkipBlanks();
  }
}

bool Reader::AddEntry(Node& mapping, Node key, Node value) {
  if (key.kind == Kind::kScalar) {
    for (size_t i = 0; i < mapping.MappingSize(); ++i) {
      const Node& k = mapping.Key(i);
      if (k.kind == Kind::kScalar && k.value == key.value) {
        line_ = key.line;
        return Fail("mapping key " + QuoteText(key.value) + " already defined at line " + std::to_string(k.line));
      }
    }
  }
  mapping.children.push_back(std::move(key));
  mapping.children.push_back(std::move(value));
  return true;
}

// After an implicit key: ":" followed by a blank, a line break or the end.
bool Reader::FollowedByColon() {
  const size_t save = pos_;
  SkipBlanks();
  if (Peek() == ':' && BreakOrBlankAt(1)) return true;
  pos_ = save;
  return false;
}

// A node starting at the current position on its line. parent is the indentation of the
// collection holding it (-1 at the top); block collections may start here only when block_ok.
bool Reader::ParseNode(int parent, bool block_ok, Node& out) {
  Node props;
  const int props_line = line_, props_column = Column() + 1;
  if (!ParseProperties(props, false)) return false;
  const bool has_props = !props.tag.empty() || !props.anchor.empty();
  auto attach = [&](Node& n) {
    n.tag = props.tag;
    n.anchor = props.anchor;
  };
  if (has_props && AtLineEnd()) {
    // The properties stand alone on their line; the node, if any, follows on the next lines.
    if (!EndOfLine("node properties")) return false;
    if (!SkipToContent() || AtDocumentMarker() || Column() <= parent) {
      out = Node{};
      out.line = props_line;
      out.column = props_column;
      attach(out);
      return Count();
    }
    if (!ParseNode(parent, true, out)) return false;
    if (!out.tag.empty() || !out.anchor.empty()) return Fail("a node cannot have two sets of properties");
    attach(out);
    return true;
  }
  const char c = Peek();
  if (c == '*') {
    if (has_props) return Fail("an alias cannot have an anchor or a tag");
    out = NewNode(Kind::kAlias, Style::kPlain);
    const size_t begin = ++pos_;
    while (!AtEnd() && !BreakOrBlankAt(0) && !IsFlowIndicator(Peek())) ++pos_;
    out.value = s_.substr(begin, pos_ - begin);
    if (out.value.empty()) return Fail("did not find expected alias name");
    if (!anchors_.contains(out.value)) return Fail("unknown anchor " + QuoteText(out.value) + " referenced");
    if (FollowedByColon()) return Fail("aliases cannot be mapping keys");
    if (!Count()) return false;
    return EndOfLine("an alias");
  }
  if (c == '-' && BreakOrBlankAt(1)) {
    if (!block_ok || has_props) return Fail("block sequence entries are not allowed in this context");
    return ParseBlockSequence(Column(), out);
  }
  if (c == '?' && BreakOrBlankAt(1)) return Fail("complex mapping keys are not supported");
  if (c == '|' || c == '>') {
    if (!ParseBlockScalar(parent, out)) return false;
    attach(out);
    return true;
  }
  if (c == '[' || c == '{') {
    if (!ParseFlow(out)) return false;
    attach(out);
    if (FollowedByColon()) return Fail("flow collections cannot be mapping keys");
    return EndOfLine("a flow collection");
  }
  if (c == '%' && Column() == 0) return Fail("YAML directives are not supported");
  const int column = Column();
  Node scalar;
  bool is_key = false;
  if (c == '\'' || c == '"') {
    const int start_line = line_;
    if (!(c == '\'' ? ParseSingleQuoted(scalar) : ParseDoubleQuoted(scalar))) return false;
    is_key = line_ == start_line && FollowedByColon();
    if (!is_key && !EndOfLine("a quoted scalar")) return false;
  } else if (!ParsePlain(parent, false, scalar, is_key)) {
    return false;
  }
  if (is_key) {
    if (!block_ok) return Fail("mapping values are not allowed in this context");
    attach(scalar);
    return ParseBlockMapping(column, std::move(scalar), out);
  }
  attach(scalar);
  out = std::move(scalar);
  return true;
}

bool Reader::ParseBlockMapping(int indent, Node key, Node& out) {
  if (!Enter()) return false;
  out = Node{};
  out.kind = Kind::kMapping;
  out.style = Style::kBlock;
  out.line = key.line;
  out.column = indent + 1;
  // Room for a few entries up front: growing the vector moves every node in it.
  out.children.reserve(8);
  if (!Count()) return false;
  for (;;) {
    // At the ":" after the key.
    ++pos_;
    Node value;
    if (!ParseMappingValue(indent, value)) return false;
    if (!AddEntry(out, std::move(key), std::move(value))) return false;
    if (!SkipToContent()) break;
    if (AtDocumentMarker() || Column() < indent) break;
    if (Column() > indent) return Fail("bad indentation of a mapping entry");
    key = Node{};
    if (!ParseKeyAt(indent, key)) return false;
  }
  --depth_;
  return true;
}

bool Reader::ParseKeyAt(int indent, Node& key) {
  Node props;
  if (!ParseProperties(props, false)) return false;
  const char c = Peek();
  if (c == '-' && BreakOrBlankAt(1)) return Fail("did not find expected key");
  if (c == '?' && BreakOrBlankAt(1)) return Fail("complex mapping keys are not supported");
  if (c == '*') return Fail("aliases cannot be mapping keys");
  if (c == '[' || c == '{') return Fail("flow collections cannot be mapping keys");
  bool is_key = false;
  if (c == '\'' || c == '"') {
    const int start_line = line_;
    if (!(c == '\'' ? ParseSingleQuoted(key) : ParseDoubleQuoted(key))) return false;
    is_key = line_ == start_line && FollowedByColon();
  } else {
    if (!ParsePlain(indent, false, key, is_key)) return false;
  }
  if (!is_key) return Fail("could not find expected ':'");
  key.tag = props.tag;
  key.anchor = props.anchor;
  return true;
}

bool Reader::ParseMappingValue(int indent, Node& out) {
  SkipBlanks();
  if (AtLineEnd()) {
    if (!EndOfLine("a mapping key")) return false;
    const int line = line_;
    if (SkipToContent() && !AtDocumentMarker()) {
      if (Column() > indent) return ParseNode(indent, true, out);
      if (Column() == indent && Peek() == '-' && BreakOrBlankAt(1)) return ParseBlockSequence(indent, out);
    }
    if (!error_.empty()) return false;
    out = Node{};
    out.line = line;
    return Count();
  }
  return ParseNode(indent, false, out);
}

bool Reader::ParseBlockSequence(int indent, Node& out) {
  if (!Enter()) return false;
  out = NewNode(Kind::kSequence, Style::kBlock);
  out.children.reserve(8);
  if (!Count()) return false;
  for (;;) {
    ++pos_;  // the "-"
    SkipBlanks();
    Node item;
    if (AtLineEnd()) {
      if (!EndOfLine("a sequence entry")) return false;
      item.line = line_;
      if (SkipToContent() && !AtDocumentMarker() && Column() > indent) {
        if (!ParseNode(indent, true, item)) return false;
      } else if (!error_.empty()) {
        return false;
      } else if (!Count()) {
        return false;
      }
    } else if (!ParseNode(indent, true, item)) {
      return false;
    }
    out.children.push_back(std::move(item));
    if (!SkipToContent()) break;
    if (AtDocumentMarker() || Column() < indent) break;
    if (Column() > indent) return Fail("bad indentation of a sequence entry");
    if (!(Peek() == '-' && BreakOrBlankAt(1))) break;
  }
  --depth_;
  return true;
}

// A plain scalar. In block context it may go on over more-indented lines, folded into one; when
// its first line ends in ": " it is an implicit key (is_key), and the colon is left unread.
bool Reader::ParsePlain(int parent, bool flow, Node& out, bool& is_key) {
  out = NewNode(Kind::kScalar, Style::kPlain);
  const char c = Peek();
  if (std::string_view(",[]{}#&*!|>'\"%@`").find(c) != std::string_view::npos ||
      ((c == '-' || c == '?' || c == ':') && (BreakOrBlankAt(1) || (flow && IsFlowIndicator(Peek(1)))))) {
    return Fail("found character that cannot start any token");
  }
  auto scan_line = [&](std::string& text, bool& ended_by_comment, bool& colon) {
    const size_t begin = pos_;
    size_t end = pos_;
    ended_by_comment = colon = false;
    while (!AtEnd() && Peek() != '\n') {
      // Characters that can neither end the scalar nor start a comment, in a tight loop: nearly
      // all of them.
      const char* const data = s_.data();
      size_t i = pos_;
      while (i < s_.size() && !kPlainScalarStop[static_cast<unsigned char>(data[i])]) {
        if (!IsBlank(data[i])) end = i + 1;
        ++i;
      }
      pos_ = i;
      if (AtEnd() || Peek() == '\n') break;
      const char ch = Peek();
      if (ch == ':' && (BreakOrBlankAt(1) || (flow && IsFlowIndicator(Peek(1))))) {
        colon = true;
        break;
      }
      if (ch == '#' && pos_ > begin && IsBlank(s_[pos_ - 1])) {
        ended_by_comment = true;
        break;
      }
      if (flow && IsFlowIndicator(ch)) break;
      ++pos_;
      if (!IsBlank(ch)) end = pos_;
    }
    text.append(s_, begin, end - begin);
  };
  bool comment = false, colon = false;
  scan_line(out.value, comment, colon);
  if (colon) {
    is_key = !flow;
    return Count();
  }
  if (!flow) {
    // Continuation lines, while more indented than the parent and not comments.
    while (!comment) {
      size_t look = pos_;
      int breaks = 0;
      int look_line = line_;
      size_t look_start = line_start_;
      bool found = false;
      while (look < s_.size()) {
        if (s_[look] == '\n') {
          ++breaks;
          ++look_line;
          look_start = look + 1;
          ++look;
          continue;
        }
        if (IsBlank(s_[look])) {
          ++look;
          continue;
        }
        found = true;
        break;
      }
      if (!found || breaks == 0) break;
      const int column = static_cast<int>(look - look_start);
      const std::string_view rest = std::string_view(s_).substr(look);
      if (column <= parent || s_[look] == '#' ||
          (column == 0 && (rest.starts_with("---") || rest.starts_with("...")))) {
        break;
      }
      pos_ = look;
      line_ = look_line;
      line_start_ = look_start;
      if (breaks == 1) {
        out.value += ' ';
      } else {
        out.value.append(static_cast<size_t>(breaks - 1), '\n');
      }
      scan_line(out.value, comment, colon);
      if (colon) return Fail("mapping values are not allowed in this context");
    }
    if (comment) {
      while (!AtEnd() && Peek() != '\n') ++pos_;
    }
  }
  return Count();
}

// A line break inside a quoted scalar: trailing blanks go, one break becomes a space, further
// breaks stay, and the next line's leading blanks go.
bool Reader::FoldQuotedBreak(std::string& value) {
  while (!value.empty() && IsBlank(value.back())) value.pop_back();
  int breaks = 0;
  while (!AtEnd() && (Peek() == '\n' || IsBlank(Peek()))) {
    if (Peek() == '\n') {
      ++breaks;
      NextLine();
      if (AtDocumentMarker()) return Fail("found unexpected document marker inside a quoted scalar");
    } else {
      ++pos_;
    }
  }
  if (breaks == 1) {
    value += ' ';
  } else {
    value.append(static_cast<size_t>(breaks - 1), '\n');
  }
  return true;
}

bool Reader::ParseSingleQuoted(Node& out) {
  out = NewNode(Kind::kScalar, Style::kSingleQuoted);
  ++pos_;
  for (;;) {
    if (AtEnd()) return Fail("found unexpected end of stream while scanning a quoted scalar");
    const char c = Peek();
    if (c == '\'') {
      if (Peek(1) == '\'') {
        out.value += '\'';
        pos_ += 2;
        continue;
      }
      ++pos_;
      return Count();
    }
    if (c == '\n') {
      if (!FoldQuotedBreak(out.value)) return false;
      continue;
    }
    out.value += c;
    ++pos_;
  }
}

bool Reader::ParseDoubleQuoted(Node& out) {
  out = NewNode(Kind::kScalar, Style::kDoubleQuoted);
  ++pos_;
  for (;;) {
    if (AtEnd()) return Fail("found unexpected end of stream while scanning a quoted scalar");
    const char c = Peek();
    if (c == '"') {
      ++pos_;
      return Count();
    }
    if (c == '\\') {
      const char e = Peek(1);
      pos_ += 2;
      int hex = 0;
      switch (e) {
        case '0': out.value += '\0'; break;
        case 'a': out.value += '\a'; break;
        case 'b': out.value += '\b'; break;
        case 't': case '\t': out.value += '\t'; break;
        case 'n': out.value += '\n'; break;
        case 'v': out.value += '\v'; break;
        case 'f': out.value += '\f'; break;
        case 'r': out.value += '\r'; break;
        case 'e': out.value += '\x1b'; break;
        case ' ': out.value += ' '; break;
        case '"': out.value += '"'; break;
        case '/': out.value += '/'; break;
        case '\\': out.value += '\\'; break;
        case 'N': sdk::AppendRune(out.value, 0x85); break;
        case '_': sdk::AppendRune(out.value, 0xA0); break;
        case 'L': sdk::AppendRune(out.value, 0x2028); break;
        case 'P': sdk::AppendRune(out.value, 0x2029); break;
        case 'x': hex = 2; break;
        case 'u': hex = 4; break;
        case 'U': hex = 8; break;
        case '\n':
          // An escaped line break joins the lines without a space.
          --pos_;
          NextLine();
          SkipBlanks();
          break;
        default:
          return Fail("found unknown escape character while parsing a quoted scalar");
      }
      if (hex > 0) {
        uint32_t r = 0;
        for (int i = 0; i < hex; ++i) {
          if (!IsHex(Peek())) return Fail("did not find expected hexadecimal number in an escape");
          r = r * 16 + static_cast<uint32_t>(HexValue(Peek()));
          ++pos_;
        }
        if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return Fail("found invalid Unicode character escape code");
        sdk::AppendRune(out.value, r);
      }
      continue;
    }
    if (c == '\n') {
      if (!FoldQuotedBreak(out.value)) return false;
      continue;
    }
    out.value += c;
    ++pos_;
  }
}

bool Reader::ParseBlockScalar(int parent, Node& out) {
  const bool literal = Peek() == '|';
  out = NewNode(Kind::kScalar, literal ? Style::kLiteral : Style::kFolded);
  ++pos_;
  char chomp = 'c';
  int explicit_indent = 0;
  for (int i = 0; i < 2; ++i) {
    const char c = Peek();
    if ((c == '+' || c == '-') && chomp == 'c') {
      chomp = c;
      ++pos_;
    } else if (c >= '1' && c <= '9' && explicit_indent == 0) {
      explicit_indent = c - '0';
      ++pos_;
    }
  }
  if (!BreakOrBlankAt(0)) return Fail("did not find expected comment or line break after a block scalar header");
  if (!EndOfLine("a block scalar header")) return false;
  if (AtEnd()) return Count();
  NextLine();
  const int base = parent < 0 ? 0 : parent;
  int indent = explicit_indent > 0 ? base + explicit_indent : -1;
  if (indent < 0) {
    // The first non-empty line sets the indentation.
    size_t look = pos_;
    int spaces = 0;
    while (look < s_.size()) {
      if (s_[look] == ' ') {
        ++spaces;
      } else if (s_[look] == '\n') {
        spaces = 0;
      } else {
        break;
      }
      ++look;
    }
    indent = std::max(spaces, parent + 1);
  }
  struct Line {
    std::string text;
    bool empty;
    bool more_indented;
  };
  std::vector<Line> lines;
  while (!AtEnd()) {
    int spaces = 0;
    while (pos_ + static_cast<size_t>(spaces) < s_.size() && s_[pos_ + static_cast<size_t>(spaces)] == ' ' && spaces < indent) {
      ++spaces;
    }
    const size_t eol = std::min(s_.find('\n', pos_), s_.size());
    const std::string_view rest = std::string_view(s_).substr(pos_ + static_cast<size_t>(spaces), eol - pos_ - static_cast<size_t>(spaces));
    const bool blank = rest.find_first_not_of(' ') == std::string_view::npos;
    if (spaces < indent && !blank) break;
    if (Column() == 0 && AtDocumentMarker()) break;
    if (blank) {
      lines.push_back({"", true, false});
    } else {
      lines.push_back({std::string(rest), false, IsBlank(rest[0])});
    }
    pos_ = eol;
    if (AtEnd()) break;
    NextLine();
  }
  // Trailing empty lines belong to the chomping, not to the text.
  size_t trailing = 0;
  while (!lines.empty() && lines.back().empty) {
    ++trailing;
    lines.pop_back();
  }
  std::string text;
  int pending = 0;
  const Line* prev = nullptr;
  for (const Line& l : lines) {
    if (l.empty) {
      ++pending;
      continue;
    }
    if (prev) {
      if (!literal && !prev->more_indented && !l.more_indented) {
        if (pending == 0) {
          text += ' ';
        } else {
          text.append(static_cast<size_t>(pending), '\n');
        }
      } else {
        text.append(static_cast<size_t>(pending) + 1, '\n');
      }
    } else {
      text.append(static_cast<size_t>(pending), '\n');
    }
    text += l.text;
    prev = &l;
    pending = 0;
  }
  if (chomp == '+') {
    text.append(trailing + (prev ? 1 : 0), '\n');
  } else if (chomp != '-' && prev) {
    text += '\n';
  }
  out.value = std::move(text);
  return Count();
}

bool Reader::SkipFlowSpace() {
  return SkipSpace() || Fail("found unexpected end of stream inside a flow collection");
}

bool Reader::ParseFlow(Node& out) {
  if (!Enter()) return false;
  const bool mapping = Peek() == '{';
  out = NewNode(mapping ? Kind::kMapping : Kind::kSequence, Style::kFlow);
  if (!Count()) return false;
  ++pos_;
  const char close = mapping ? '}' : ']';
  auto flow_node = [&](Node& n, bool key) -> bool {
    Node props;
    if (!ParseProperties(props, true)) return false;
    const char c = Peek();
    if (c == '[' || c == '{') {
      if (key) return Fail("flow collections cannot be mapping keys");
      if (!ParseFlow(n)) return false;
    } else if (c == '*') {
      if (key) return Fail("aliases cannot be mapping keys");
      n = NewNode(Kind::kAlias, Style::kPlain);
      const size_t begin = ++pos_;
      while (!AtEnd() && !BreakOrBlankAt(0) && !IsFlowIndicator(Peek())) ++pos_;
      n.value = s_.substr(begin, pos_ - begin);
      if (!anchors_.contains(n.value)) return Fail("unknown anchor " + QuoteText(n.value) + " referenced");
      if (!Count()) return false;
    } else if (c == '\'') {
      if (!ParseSingleQuoted(n)) return false;
    } else if (c == '"') {
      if (!ParseDoubleQuoted(n)) return false;
    } else if (c == ',' || c == close || (c == ':' && (BreakOrBlankAt(1) || IsFlowIndicator(Peek(1))))) {
      n = NewNode(Kind::kScalar, Style::kPlain);  // an empty node
      if (!Count()) return false;
    } else {
      bool is_key = false;
      if (!ParsePlain(-1, true, n, is_key)) return false;
    }
    n.tag = props.tag;
    n.anchor = props.anchor;
    return true;
  };
  for (;;) {
    if (!SkipFlowSpace()) return false;
    if (Peek() == close) break;
    Node first;
    if (!flow_node(first, mapping)) return false;
    if (!SkipFlowSpace()) return false;
    if (mapping) {
      Node value;
      if (Peek() == ':') {
        ++pos_;
        if (!SkipFlowSpace()) return false;
        if (Peek() == ',' || Peek() == close) {
          value = NewNode(Kind::kScalar, Style::kPlain);
          if (!Count()) return false;
        } else if (!flow_node(value, false)) {
          return false;
        }
        if (!SkipFlowSpace()) return false;
      } else {
        value = NewNode(Kind::kScalar, Style::kPlain);
        if (!Count()) return false;
      }
      if (!AddEntry(out, std::move(first), std::move(value))) return false;
    } else {
      if (Peek() == ':') return Fail("key: value pairs inside flow sequences are not supported");
      out.children.push_back(std::move(first));
    }
    if (Peek() == ',') {
      ++pos_;
      continue;
    }
    if (Peek() == close) break;
    return Fail(mapping ? "did not find expected ',' or '}'" : "did not find expected ',' or ']'");
  }
  ++pos_;
  --depth_;
  return true;
}

sdk::expected<Document, std::string> Reader::Run() {
  if (s_.size() > limits_.max_bytes) {
    return sdk::unexpected("yaml: document exceeds " + std::to_string(limits_.max_bytes) + " bytes");
  }
  std::string what;
  if (const int bad = FirstBadLine(s_, what)) return sdk::unexpected("yaml: line " + std::to_string(bad) + ": " + what);
  // Line breaks in one form: CR LF and lone CR become LF.
  if (s_.find('\r') != std::string::npos) {
    std::string normalized;
    normalized.reserve(s_.size());
    for (size_t i = 0; i < s_.size(); ++i) {
      if (s_[i] == '\r') {
        normalized += '\n';
        if (i + 1 < s_.size() && s_[i + 1] == '\n') ++i;
      } else {
        normalized += s_[i];
      }
    }
    s_ = std::move(normalized);
  }
  if (std::string_view(s_).starts_with("\xEF\xBB\xBF")) {
    pos_ = line_start_ = 3;
  }
  Document doc;
  doc.root.line = 1;
  doc.root.column = 1;
  bool ok = true;
  if (SkipToContent()) {
    if (Peek() == '%' && Column() == 0) {
      ok = Fail("YAML directives are not supported");
    } else {
      bool started = false;
      if (AtDocumentMarker() && Peek() == '-') {
        pos_ += 3;
        started = true;
        SkipBlanks();
      }
      if (started && !AtLineEnd()) {
        ok = ParseNode(-1, false, doc.root);
      } else if (started && !EndOfLine("a document marker")) {
        ok = false;
      } else if (SkipToContent() && !AtDocumentMarker()) {
        ok = ParseNode(-1, true, doc.root);
      }
    }
  }
  if (ok && error_.empty() && SkipToContent()) {
    if (AtDocumentMarker() && Peek() == '.') {
      pos_ += 3;
      ok = EndOfLine("a document end marker");
      if (ok && SkipToContent()) doc.more = true;
    } else if (AtDocumentMarker()) {
      doc.more = true;
    } else {
      ok = Fail("did not find expected end of the document");
    }
  }
  if (!error_.empty()) return sdk::unexpected(error_);
  if (!ok) return sdk::unexpected(std::string("yaml: invalid document"));
  return doc;
}

}  // namespace

const Node* Node::Find(std::string_view key) const {
  if (kind != Kind::kMapping) return nullptr;
  for (size_t i = 0; i < MappingSize(); ++i) {
    if (Key(i).kind == Kind::kScalar && Key(i).value == key) return &Value(i);
  }
  return nullptr;
}

sdk::expected<Document, std::string> Read(std::string_view text, const Limits& limits) {
  return Reader(std::string(text), limits).Run();
}

bool IsNull(const Node& node) {
  if (node.kind != Kind::kScalar) return false;
  if (!node.tag.empty()) return node.tag == "!!null";
  return node.style == Style::kPlain &&
         (node.value.empty() || node.value == "~" || node.value == "null" || node.value == "Null" || node.value == "NULL");
}

namespace {

bool IsInt(std::string_view v) {
  if (v.starts_with("0o")) return v.size() > 2 && v.substr(2).find_first_not_of("01234567") == std::string_view::npos;
  if (v.starts_with("0x")) {
    return v.size() > 2 && std::all_of(v.begin() + 2, v.end(), IsHex);
  }
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.remove_prefix(1);
  return !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
}

bool IsFloat(std::string_view v) {
  if (v == ".inf" || v == ".Inf" || v == ".INF" || v == "-.inf" || v == "-.Inf" || v == "-.INF" || v == "+.inf" ||
      v == "+.Inf" || v == "+.INF" || v == ".nan" || v == ".NaN" || v == ".NAN") {
    return true;
  }
  size_t i = 0;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
  size_t digits = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++digits;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
    const size_t exp = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == exp) return false;
  }
  return i == v.size();
}

bool IsBoolText(std::string_view v) {
  return v == "true" || v == "True" || v == "TRUE" || v == "false" || v == "False" || v == "FALSE";
}

std::string Describe(const Node& node) {
  switch (node.kind) {
    case Kind::kSequence: return "a sequence";
    case Kind::kMapping: return "a mapping";
    case Kind::kAlias: return "an alias";
    case Kind::kScalar: break;
  }
  return QuoteText(node.value);
}

}  // namespace

std::string_view ResolvedTag(const Node& node) {
  if (!node.tag.empty() && node.tag.starts_with("!!")) return node.tag;
  switch (node.kind) {
    case Kind::kSequence: return "!!seq";
    case Kind::kMapping: return "!!map";
    case Kind::kAlias: return "";
    case Kind::kScalar: break;
  }
  if (!node.tag.empty() || node.style != Style::kPlain) return "!!str";
  if (IsNull(node)) return "!!null";
  if (IsBoolText(node.value)) return "!!bool";
  if (IsInt(node.value)) return "!!int";
  if (IsFloat(node.value)) return "!!float";
  return "!!str";
}

std::string ErrorAt(const Node& node, std::string_view message) {
  return "yaml: line " + std::to_string(node.line) + ": " + std::string(message);
}

sdk::expected<std::string, std::string> AsString(const Node& node) {
  if (node.kind != Kind::kScalar) return sdk::unexpected(ErrorAt(node, "cannot read " + Describe(node) + " as a string"));
  if (IsNull(node)) return std::string();
  return node.value;
}

sdk::expected<int64_t, std::string> AsInt(const Node& node) {
  if (IsNull(node)) return int64_t{0};
  const std::string_view tag = ResolvedTag(node);
  if (node.kind != Kind::kScalar || tag != "!!int" || !IsInt(node.value)) {
    return sdk::unexpected(ErrorAt(node, "cannot read " + Describe(node) + " as an integer"));
  }
  std::string_view v = node.value;
  int base = 10;
  bool negative = false;
  if (v.starts_with("0o")) {
    base = 8;
    v.remove_prefix(2);
  } else if (v.starts_with("0x")) {
    base = 16;
    v.remove_prefix(2);
  } else if (v[0] == '-' || v[0] == '+') {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  uint64_t n = 0;
  for (char c : v) {
    const uint64_t d = static_cast<uint64_t>(HexValue(c));
    if (n > (UINT64_MAX - d) / static_cast<uint64_t>(base)) {
      return sdk::unexpected(ErrorAt(node, "integer " + Describe(node) + " is out of range"));
    }
    n = n * static_cast<uint64_t>(base) + d;
  }
  if (n > static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0)) {
    return sdk::unexpected(ErrorAt(node, "integer " + Describe(node) + " is out of range"));
  }
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

sdk::expected<bool, std::string> AsBool(const Node& node) {
  if (IsNull(node)) return false;
  if (node.kind == Kind::kScalar && ResolvedTag(node) == "!!bool") {
    const std::string& v = node.value;
    if (IsBoolText(v)) return v[0] == 't' || v[0] == 'T';
  }
  if (node.kind == Kind::kScalar && node.style == Style::kPlain && node.tag.empty()) {
    const std::string& v = node.value;
    for (const char* t : {"yes", "Yes", "YES", "on", "On", "ON"}) {
      if (v == t) return true;
    }
    for (const char* f : {"no", "No", "NO", "off", "Off", "OFF"}) {
      if (v == f) return false;
    }
  }
  return sdk::unexpected(ErrorAt(node, "cannot read " + Describe(node) + " as a boolean"));
}

sdk::expected<void, std::string> CheckKeys(const Node& mapping, std::initializer_list<std::string_view> keys,
                                           std::string_view what) {
  for (size_t i = 0; i < mapping.MappingSize(); ++i) {
    const Node& key = mapping.Key(i);
    const bool known = key.kind == Kind::kScalar && std::find(keys.begin(), keys.end(), key.value) != keys.end();
    if (!known) {
      return sdk::unexpected(ErrorAt(key, "unknown key " + Describe(key) + " in " + std::string(what)));
    }
  }
  return {};
}

}  // namespace yamlreader
