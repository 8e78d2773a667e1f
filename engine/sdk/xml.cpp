#include "sdk/xml.h"

#include <cstdint>

#include "sdk/encoding.h"

namespace sdk {

std::string EscapeXML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace xml {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsNameChar(char c) {
  return !IsSpace(c) && c != '<' && c != '>' && c != '/' && c != '=' && c != '"' && c != '\'' && c != '&' &&
         c != '?' && c != '!';
}

}  // namespace

bool Reader::Fail(const char* why) {
  if (err_.empty()) err_ = why;
  return false;
}

void Reader::SkipSpace() {
  while (pos_ < doc_.size() && IsSpace(doc_[pos_])) ++pos_;
}

bool Reader::ReadName(std::string& name) {
  const size_t start = pos_;
  while (pos_ < doc_.size() && IsNameChar(doc_[pos_])) ++pos_;
  name.assign(doc_.substr(start, pos_ - start));
  if (name.empty() || name.front() == ':' || name.back() == ':' || name.front() == '-' || name.front() == '.' ||
      (name.front() >= '0' && name.front() <= '9')) {
    return Fail("invalid XML name");
  }
  return true;
}

bool Reader::Skip(std::string_view end) {
  const size_t at = doc_.find(end, pos_);
  if (at == std::string_view::npos) return Fail("unexpected end of XML");
  pos_ = at + end.size();
  return true;
}

bool Reader::Resolve(std::string_view qname, bool is_attr, Name& out) const {
  const size_t colon = qname.find(':');
  std::string_view prefix = colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
  out.local.assign(colon == std::string_view::npos ? qname : qname.substr(colon + 1));
  out.space.clear();
  if (out.local.find(':') != std::string::npos) return false;
  // An attribute without a prefix is in no namespace; an element takes the default one.
  if (prefix.empty() && is_attr) return true;
  if (prefix == "xml") {
    out.space = "http://www.w3.org/XML/1998/namespace";
    return true;
  }
  for (size_t i = bindings_.size(); i-- > 0;) {
    if (bindings_[i].prefix == prefix) {
      out.space = bindings_[i].uri;
      return true;
    }
  }
  return prefix.empty();
}

bool Reader::Decode(std::string_view raw, std::string& out) {
  out.clear();
  for (size_t i = 0; i < raw.size();) {
    if (raw[i] != '&') {
      if (raw[i] == '<') return Fail("invalid character in XML text");
      out += raw[i++];
      continue;
    }
    const size_t semi = raw.find(';', i);
    if (semi == std::string_view::npos || semi - i > 12) return Fail("invalid XML reference");
    const std::string_view ref = raw.substr(i + 1, semi - i - 1);
    if (ref == "lt") {
      out += '<';
    } else if (ref == "gt") {
      out += '>';
    } else if (ref == "amp") {
      out += '&';
    } else if (ref == "apos") {
      out += '\'';
    } else if (ref == "quot") {
      out += '"';
    } else if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      uint32_t cp = 0;
      if (digits.empty()) return Fail("invalid XML reference");
      for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') {
          d = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
          d = c - 'a' + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
          d = c - 'A' + 10;
        } else {
          return Fail("invalid XML reference");
        }
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        if (cp > 0x10FFFF) return Fail("invalid XML reference");
      }
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return Fail("invalid XML reference");
      AppendRune(out, cp);
    } else {
      return Fail("unknown XML entity");
    }
    i = semi + 1;
  }
  return true;
}

bool Reader::ReadText(Token& t) {
  t = Token{};
  t.kind = Kind::kText;
  while (pos_ < doc_.size()) {
    if (doc_.compare(pos_, 9, "<![CDATA[") == 0) {
      const size_t end = doc_.find("]]>", pos_ + 9);
      if (end == std::string_view::npos) return Fail("unexpected end of XML");
      t.text.append(doc_.substr(pos_ + 9, end - pos_ - 9));
      pos_ = end + 3;
      continue;
    }
    if (doc_[pos_] == '<') break;
    size_t end = doc_.find('<', pos_);
    if (end == std::string_view::npos) end = doc_.size();
    std::string decoded;
    if (!Decode(doc_.substr(pos_, end - pos_), decoded)) return false;
    t.text += decoded;
    pos_ = end;
  }
  if (open_.empty()) {
    for (char c : t.text) {
      if (!IsSpace(c)) return Fail("text outside the XML root element");
    }
  }
  return true;
}

bool Reader::ReadStart(Token& t) {
  if (open_.size() >= kMaxDepth) return Fail("XML nested too deeply");
  if (open_.empty() && root_seen_) return Fail("more than one XML root element");
  ++pos_;
  std::string qname;
  if (!ReadName(qname)) return false;
  struct RawAttr {
    std::string qname;
    std::string value;
  };
  std::vector<RawAttr> raw;
  binding_marks_.push_back(bindings_.size());
  bool empty = false;
  for (;;) {
    const size_t before = pos_;
    SkipSpace();
    if (pos_ >= doc_.size()) return Fail("unexpected end of XML");
    if (doc_[pos_] == '>') {
      ++pos_;
      break;
    }
    if (doc_.compare(pos_, 2, "/>") == 0) {
      pos_ += 2;
      empty = true;
      break;
    }
    if (pos_ == before) return Fail("invalid XML attribute");
    RawAttr a;
    if (!ReadName(a.qname)) return false;
    SkipSpace();
    if (pos_ >= doc_.size() || doc_[pos_] != '=') return Fail("invalid XML attribute");
    ++pos_;
    SkipSpace();
    if (pos_ >= doc_.size() || (doc_[pos_] != '"' && doc_[pos_] != '\'')) return Fail("invalid XML attribute");
    const char quote = doc_[pos_++];
    const size_t end = doc_.find(quote, pos_);
    if (end == std::string_view::npos) return Fail("unexpected end of XML");
    if (!Decode(doc_.substr(pos_, end - pos_), a.value)) return false;
    pos_ = end + 1;
    for (const RawAttr& seen : raw) {
      if (seen.qname == a.qname) return Fail("duplicate XML attribute");
    }
    if (a.qname == "xmlns") {
      bindings_.push_back({"", a.value});
    } else if (a.qname.starts_with("xmlns:")) {
      if (a.value.empty()) return Fail("empty XML namespace declaration");
      bindings_.push_back({a.qname.substr(6), a.value});
    }
    raw.push_back(std::move(a));
  }
  t = Token{};
  t.kind = Kind::kStart;
  if (!Resolve(qname, false, t.name)) return Fail("unbound XML namespace prefix");
  for (RawAttr& a : raw) {
    if (a.qname == "xmlns" || a.qname.starts_with("xmlns:")) continue;
    Attr attr;
    if (!Resolve(a.qname, true, attr.name)) return Fail("unbound XML namespace prefix");
    attr.value = std::move(a.value);
    t.attrs.push_back(std::move(attr));
  }
  root_seen_ = true;
  open_.push_back(std::move(qname));
  if (empty) {
    pending_end_ = true;
    pending_name_ = t.name;
  }
  return true;
}

bool Reader::ReadEnd(Token& t) {
  pos_ += 2;
  std::string qname;
  if (!ReadName(qname)) return false;
  SkipSpace();
  if (pos_ >= doc_.size() || doc_[pos_] != '>') return Fail("invalid XML end tag");
  ++pos_;
  if (open_.empty() || open_.back() != qname) return Fail("mismatched XML end tag");
  t = Token{};
  t.kind = Kind::kEnd;
  Resolve(qname, false, t.name);
  open_.pop_back();
  bindings_.resize(binding_marks_.back());
  binding_marks_.pop_back();
  return true;
}

bool Reader::Next(Token& t) {
  if (!err_.empty()) return false;
  if (pending_end_) {
    pending_end_ = false;
    t = Token{};
    t.kind = Kind::kEnd;
    t.name = std::move(pending_name_);
    open_.pop_back();
    bindings_.resize(binding_marks_.back());
    binding_marks_.pop_back();
    return true;
  }
  for (;;) {
    if (pos_ >= doc_.size()) {
      if (!open_.empty()) return Fail("unexpected end of XML");
      if (!root_seen_) return Fail("no XML root element");
      return false;
    }
    if (doc_[pos_] != '<' || doc_.compare(pos_, 9, "<![CDATA[") == 0) {
      if (!ReadText(t)) return false;
      if (!open_.empty()) return true;
      continue;
    }
    if (doc_.compare(pos_, 4, "<!--") == 0) {
      if (!Skip("-->")) return false;
    } else if (doc_.compare(pos_, 2, "<?") == 0) {
      if (!Skip("?>")) return false;
    } else if (doc_.compare(pos_, 2, "<!") == 0) {
      if (!open_.empty() || root_seen_) return Fail("misplaced XML declaration");
      // A document type declaration, skipped with its internal subset, whose entities are
      // never defined: a reference to one fails later as unknown.
      int depth = 0;
      for (; pos_ < doc_.size(); ++pos_) {
        if (doc_[pos_] == '[') ++depth;
        if (doc_[pos_] == ']') --depth;
        if (doc_[pos_] == '>' && depth <= 0) break;
      }
      if (pos_ >= doc_.size()) return Fail("unexpected end of XML");
      ++pos_;
    } else if (doc_.compare(pos_, 2, "</") == 0) {
      return ReadEnd(t);
    } else {
      return ReadStart(t);
    }
  }
}

}  // namespace xml
}  // namespace sdk
