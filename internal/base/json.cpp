#include "base/json.h"

#include <charconv>
#include <cmath>

#include "base/strings.h"
#include "sdk/json.h"

namespace base::json {
namespace {

// Binary values of this subtype hold the compact text of a RawText.
constexpr std::uint64_t kRawSubtype = 0x52;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view t, size_t pos) {
  while (pos < t.size() && IsSpace(t[pos])) ++pos;
  return pos;
}

// The end of the string whose opening quote is at pos, or npos.
size_t StringEnd(std::string_view t, size_t pos) {
  for (size_t i = pos + 1; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value that begins at pos, matching only brackets and quotes; npos when it is
// not closed.
size_t ValueEnd(std::string_view t, size_t pos) {
  if (pos >= t.size()) return pos;
  if (t[pos] == '"') return StringEnd(t, pos);
  if (t[pos] == '{' || t[pos] == '[') {
    size_t depth = 0;
    for (size_t i = pos; i < t.size(); ++i) {
      const char c = t[i];
      if (c == '"') {
        i = StringEnd(t, i);
        if (i == std::string_view::npos) return i;
        --i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  size_t i = pos;
  while (i < t.size() && !IsSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ':') ++i;
  return i;
}

void AppendNumber(std::string& out, const Value& v) {
  if (v.is_number_unsigned()) {
    out += std::to_string(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    out += std::to_string(v.get<int64_t>());
  } else {
    const double d = v.get<double>();
    if (!std::isfinite(d)) {
      out += "null";
      return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, res.ptr);
  }
}

void AppendIndent(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(indent * depth), ' ');
}

void WriteValue(std::string& out, const Value& v, int indent, int depth) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      AppendNumber(out, v);
      return;
    case Value::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::binary:
      if (v.get_binary().has_subtype() && v.get_binary().subtype() == kRawSubtype) {
        out.append(v.get_binary().begin(), v.get_binary().end());
      } else {
        out += "null";
      }
      return;
    case Value::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) AppendIndent(out, indent, depth + 1);
        WriteValue(out, e, indent, depth + 1);
      }
      if (indent >= 0) AppendIndent(out, indent, depth);
      out += ']';
      return;
    }
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) AppendIndent(out, indent, depth + 1);
        AppendString(out, it.key());
        out += indent >= 0 ? ": " : ":";
        WriteValue(out, it.value(), indent, depth + 1);
      }
      if (indent >= 0) AppendIndent(out, indent, depth);
      out += '}';
      return;
    }
  }
}

constexpr size_t kMaxDepth = 512;

}  // namespace

void AppendString(std::string& out, std::string_view s) { sdk::json::AppendString(out, s); }

std::string Write(const Value& v, int indent) {
  std::string out;
  WriteValue(out, v, indent, 0);
  return out;
}

void WriteTo(std::string& out, const Value& v, int indent) { WriteValue(out, v, indent, 0); }

Result<Value> Parse(std::string_view text) {
  if (sdk::json::NestingDepth(text) > kMaxDepth) return Fail("json: nesting too deep");
  std::string repaired;
  if (!ValidUTF8(text)) {
    repaired = ToValidUTF8(text);
    text = repaired;
  }
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (const size_t at = what.find("] "); what.starts_with("[json.exception") && at != std::string::npos) {
      what.erase(0, at + 2);
    }
    return Fail("json: " + what);
  }
}

Result<std::string> Compact(std::string_view text) {
  if (auto v = Parse(text); !v) return std::unexpected(v.error());
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
}

std::pair<std::string_view, std::string_view> SplitFirstValue(std::string_view text) {
  const size_t end = ValueEnd(text, SkipSpace(text, 0));
  if (end == std::string_view::npos) return {text, {}};
  return {text.substr(0, end), text.substr(end)};
}

Result<std::optional<std::string_view>> RawMember(std::string_view text, std::string_view key) {
  auto parsed = Parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return Fail("json: not an object");
  std::optional<std::string_view> found;
  std::vector<std::string> seen;
  size_t pos = SkipSpace(text, 0) + 1;  // past "{"
  for (;;) {
    pos = SkipSpace(text, pos);
    if (pos >= text.size() || text[pos] == '}') return found;
    const size_t key_end = StringEnd(text, pos);
    auto name = Parse(text.substr(pos, key_end - pos));
    if (!name || !name->is_string()) return Fail("json: malformed member name");
    const std::string& member = name->get_ref<const std::string&>();
    for (const auto& s : seen) {
      if (s == member) return Fail("json: duplicate member " + Quote(member));
    }
    seen.push_back(member);
    pos = SkipSpace(text, SkipSpace(text, key_end) + 1);  // past ":"
    const size_t value_end = ValueEnd(text, pos);
    if (member == key) found = text.substr(pos, value_end - pos);
    pos = SkipSpace(text, value_end);
    if (pos < text.size() && text[pos] == ',') ++pos;
  }
}

Value Codec<RawText>::Encode(const RawText& raw) {
  auto compact = Compact(raw.text);
  if (raw.text.empty() || !compact) return Value(nullptr);
  return Value::binary(std::vector<std::uint8_t>(compact->begin(), compact->end()), kRawSubtype);
}

void Codec<RawText>::Decode(const Value& v, RawText& out, Decoder&, const std::string&) {
  out.text = v.is_null() ? "" : Write(v);
}

namespace detail {

const char* TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "list";
    case Value::value_t::object: return "object";
    default: return "value";
  }
}

}  // namespace detail

void Decoder::FinishRecord() {
  if (Failed() || !state_.strict || !obj_.is_object()) return;
  for (auto it = obj_.begin(); it != obj_.end(); ++it) {
    bool listed = false;
    for (const char* k : known_) {
      if (it.key() == k) {
        listed = true;
        break;
      }
    }
    if (!listed) {
      Fail(fmt::format("unknown field {}", Quote(path_.empty() ? it.key() : path_ + "." + it.key())));
      return;
    }
  }
}

void Decoder::Mismatch(const Value& v, const std::string& path, const char* want) {
  std::string got = detail::TypeName(v);
  if (v.is_number()) got = "number " + Write(v);
  if (path.empty()) {
    Fail(fmt::format("cannot decode {} as {}", got, want));
  } else {
    Fail(fmt::format("cannot decode {} into {} of type {}", got, Quote(path), want));
  }
}

}  // namespace base::json
