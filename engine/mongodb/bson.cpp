#include "mongodb/bson.h"

#include <cstring>

#include "sdk/text.h"
#include "sdk/encoding.h"
#include "sdk/json.h"

namespace mongodb::bson {

int32_t ReadInt32(std::string_view d, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(d[at + i]);
  return static_cast<int32_t>(v);
}

void AppendInt32(std::string& out, int32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
}

namespace {

int64_t Int64At(std::string_view d, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(d[at + i]);
  return static_cast<int64_t>(v);
}

double DoubleAt(std::string_view d, size_t at) {
  const uint64_t bits = static_cast<uint64_t>(Int64At(d, at));
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

void PutInt64(std::string& out, int64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(static_cast<uint64_t>(v) >> (8 * i));
}

// The size of a length-prefixed string at d[at], or 0 when it is malformed.
size_t StringSize(std::string_view d, size_t at) {
  if (d.size() - at < 5) return 0;
  const int32_t n = ReadInt32(d, at);
  if (n < 1 || static_cast<size_t>(n) > d.size() - at - 4 || d[at + 4 + n - 1] != '\0') return 0;
  return 4 + static_cast<size_t>(n);
}

size_t ValidateAt(std::string_view d, int depth);

// The size of the value of the given type at d[at], or 0 when it is malformed.
size_t ValueSize(uint8_t t, std::string_view d, size_t at, int depth) {
  const size_t left = d.size() - at;
  const auto fixed = [left](size_t n) { return left >= n ? n : 0; };
  switch (t) {
    case 0x01: case 0x09: case 0x11: case 0x12: return fixed(8);
    case 0x02: case 0x0D: case 0x0E: return StringSize(d, at);
    case 0x03: case 0x04: return ValidateAt(d.substr(at), depth + 1);
    case 0x05: {
      if (left < 5) return 0;
      const int32_t n = ReadInt32(d, at);
      return n >= 0 && static_cast<size_t>(n) <= left - 5 ? 5 + static_cast<size_t>(n) : 0;
    }
    case 0x07: return fixed(12);
    case 0x08: return left >= 1 && static_cast<uint8_t>(d[at]) <= 1 ? 1 : 0;
    case 0x0B: {
      const size_t a = d.find('\0', at);
      if (a == std::string_view::npos) return 0;
      const size_t b = d.find('\0', a + 1);
      return b == std::string_view::npos ? 0 : b + 1 - at;
    }
    case 0x0C: {
      const size_t s = StringSize(d, at);
      return s && d.size() - at - s >= 12 ? s + 12 : 0;
    }
    case 0x0F: {
      if (left < 4) return 0;
      const int32_t n = ReadInt32(d, at);
      if (n < 14 || static_cast<size_t>(n) > left) return 0;
      const std::string_view cws = d.substr(at, static_cast<size_t>(n));
      const size_t s = StringSize(cws, 4);
      return s && ValidateAt(cws.substr(4 + s), depth + 1) == static_cast<size_t>(n) - 4 - s ? static_cast<size_t>(n) : 0;
    }
    case 0x10: return fixed(4);
    case 0x13: return fixed(16);
    default: return 0;
  }
}

// Types whose values take no bytes; ValueSize's 0 means "malformed" for every other type.
bool Empty(uint8_t t) { return t == 0x06 || t == 0x0A || t == 0x7F || t == 0xFF; }

size_t ValidateAt(std::string_view d, int depth) {
  if (depth > kMaxDepth || d.size() < 5) return 0;
  const int32_t n = ReadInt32(d, 0);
  if (n < 5 || static_cast<size_t>(n) > d.size()) return 0;
  const std::string_view doc = d.substr(0, static_cast<size_t>(n));
  if (doc.back() != '\0') return 0;
  size_t pos = 4;
  while (pos < doc.size() - 1) {
    const uint8_t t = static_cast<uint8_t>(doc[pos++]);
    const size_t name_end = doc.find('\0', pos);
    if (name_end == std::string_view::npos || name_end >= doc.size() - 1) return 0;
    pos = name_end + 1;
    const std::string_view values = doc.substr(0, doc.size() - 1);
    const size_t size = Empty(t) ? 0 : ValueSize(t, values, pos, depth);
    if (size == 0 && !Empty(t)) return 0;
    pos += size;
  }
  return pos == doc.size() - 1 ? doc.size() : 0;
}

}  // namespace

std::string_view Element::String() const { return value.size() >= 5 ? value.substr(4, value.size() - 5) : std::string_view(); }

std::string_view Element::Document() const { return value; }

std::string_view Element::Binary() const { return value.size() >= 5 ? value.substr(5) : std::string_view(); }

bool Element::Integer(int64_t& out) const {
  if (type == type::kInt32) {
    out = ReadInt32(value, 0);
    return true;
  }
  if (type == type::kInt64) {
    out = Int64At(value, 0);
    return true;
  }
  if (type == type::kDouble) {
    const double d = DoubleAt(value, 0);
    if (!(d >= -9.0e15 && d <= 9.0e15) || d != static_cast<double>(static_cast<int64_t>(d))) return false;
    out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

bool Element::Truthy() const {
  if (type == type::kBool) return value[0] != 0;
  if (type == type::kDouble) return DoubleAt(value, 0) != 0;
  int64_t i;
  return Integer(i) && i != 0;
}

bool Element::operator==(const Element& o) const {
  const auto numeric = [](uint8_t t) { return t == type::kDouble || t == type::kInt32 || t == type::kInt64; };
  if (numeric(type) && numeric(o.type)) {
    const auto as_double = [](const Element& e) {
      return e.type == type::kDouble ? DoubleAt(e.value, 0)
                                     : static_cast<double>(e.type == type::kInt32 ? ReadInt32(e.value, 0) : Int64At(e.value, 0));
    };
    return as_double(*this) == as_double(o);
  }
  return type == o.type && value == o.value;
}

size_t Validate(std::string_view data) { return ValidateAt(data, 0); }

std::vector<Element> Elements(std::string_view doc) {
  std::vector<Element> out;
  size_t pos = 4;
  while (pos + 1 < doc.size()) {
    Element e;
    e.type = static_cast<uint8_t>(doc[pos++]);
    const size_t name_end = doc.find('\0', pos);
    e.name = doc.substr(pos, name_end - pos);
    pos = name_end + 1;
    const size_t size = Empty(e.type) ? 0 : ValueSize(e.type, doc.substr(0, doc.size() - 1), pos, 0);
    e.value = doc.substr(pos, size);
    pos += size;
    out.push_back(e);
  }
  return out;
}

bool Find(std::string_view doc, std::string_view name, Element& out) {
  for (const Element& e : Elements(doc)) {
    if (e.name == name) {
      out = e;
      return true;
    }
  }
  return false;
}

Builder& Builder::Key(uint8_t t, std::string_view name) {
  body_ += static_cast<char>(t);
  body_ += name;
  body_ += '\0';
  return *this;
}

Builder& Builder::Double(std::string_view name, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof v);
  Key(type::kDouble, name);
  PutInt64(body_, static_cast<int64_t>(bits));
  return *this;
}

Builder& Builder::String(std::string_view name, std::string_view v) {
  Key(type::kString, name);
  AppendInt32(body_, static_cast<int32_t>(v.size() + 1));
  body_ += v;
  body_ += '\0';
  return *this;
}

Builder& Builder::Int32(std::string_view name, int32_t v) {
  Key(type::kInt32, name);
  AppendInt32(body_, v);
  return *this;
}

Builder& Builder::Int64(std::string_view name, int64_t v) {
  Key(type::kInt64, name);
  PutInt64(body_, v);
  return *this;
}

Builder& Builder::Bool(std::string_view name, bool v) {
  Key(type::kBool, name);
  body_ += static_cast<char>(v ? 1 : 0);
  return *this;
}

Builder& Builder::Document(std::string_view name, std::string_view doc) {
  Key(type::kDocument, name);
  body_ += doc;
  return *this;
}

Builder& Builder::Array(std::string_view name, const std::vector<std::string>& docs) {
  Builder items;
  for (size_t i = 0; i < docs.size(); ++i) items.Document(std::to_string(i), docs[i]);
  return Items(name, items);
}

Builder& Builder::Strings(std::string_view name, const std::vector<std::string_view>& texts) {
  Builder items;
  for (size_t i = 0; i < texts.size(); ++i) items.String(std::to_string(i), texts[i]);
  return Items(name, items);
}

Builder& Builder::Items(std::string_view name, const Builder& items) {
  Key(type::kArray, name);
  body_ += items.Finish();
  return *this;
}

Builder& Builder::Binary(std::string_view name, std::string_view bytes) {
  Key(type::kBinary, name);
  AppendInt32(body_, static_cast<int32_t>(bytes.size()));
  body_ += '\0';
  body_ += bytes;
  return *this;
}

Builder& Builder::Raw(const Element& e) {
  Key(e.type, e.name);
  body_ += e.value;
  return *this;
}

std::string Builder::Finish() const {
  std::string out;
  AppendInt32(out, static_cast<int32_t>(body_.size() + 5));
  out += body_;
  out += '\0';
  return out;
}

namespace {

void RenderInto(std::string& out, std::string_view doc, int depth, size_t max) {
  bool first = true;
  for (const Element& e : Elements(doc)) {
    if (out.size() >= max) return;
    if (!first) out += ' ';
    first = false;
    out += e.name;
    out += '=';
    switch (e.type) {
      case type::kString: out += sdk::Quote(e.String()); break;
      case type::kInt32: out += std::to_string(ReadInt32(e.value, 0)); break;
      case type::kInt64: out += std::to_string(Int64At(e.value, 0)); break;
      case type::kDouble: sdk::json::AppendDouble(out, DoubleAt(e.value, 0)); break;
      case type::kDocument:
      case type::kArray:
        if (depth >= 8) {
          out += "[depth limit]";
        } else {
          out += '{';
          RenderInto(out, e.Document(), depth + 1, max);
          out += '}';
        }
        break;
      case type::kBinary: out += "[binary " + std::to_string(e.Binary().size()) + " bytes]"; break;
      default: out += "[BSON type " + std::to_string(e.type) + "]";
    }
  }
}

}  // namespace

std::string Render(std::string_view doc, size_t max) {
  std::string out;
  RenderInto(out, doc, 0, max);
  return out;
}

}  // namespace mongodb::bson
