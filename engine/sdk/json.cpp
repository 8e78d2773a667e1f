#include "sdk/json.h"

#include <array>
#include <cmath>
#include <cstring>

#include "rapidjson/error/en.h"
#include "rapidjson/internal/dtoa.h"

namespace sdk::json {

size_t NestingDepth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

expected<Document, std::string> Parse(std::string_view text) {
  if (NestingDepth(text) > kMaxDepth) return unexpected(std::string("json: nesting too deep"));
  Document doc;
  doc.Parse<rapidjson::kParseDefaultFlags>(text.data(), text.size());
  if (doc.HasParseError()) {
    // The library's sentences, in the lower-case form of our messages.
    std::string what = rapidjson::GetParseError_En(doc.GetParseError());
    if (!what.empty() && what.back() == '.') what.pop_back();
    if (!what.empty() && what[0] >= 'A' && what[0] <= 'Z') what[0] = static_cast<char>(what[0] - 'A' + 'a');
    return unexpected("json: " + what + " at offset " + std::to_string(doc.GetErrorOffset()));
  }
  return doc;
}

namespace {

// The bytes written as they are: printable ASCII but for the quote, the backslash, <, > and &.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // No reserve for the string alone: reserving the exact size would reallocate the whole text
  // for every string written to it, where appending grows it geometrically.
  out += '"';
  const unsigned char* const bytes = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = bytes[i];
    // Characters that need no escape go out in runs; Base64 payloads consist of nothing else,
    // and engines write tens of kilobytes of them in one call.
    const unsigned char* run = bytes + i;
    const unsigned char* const end = bytes + s.size();
    for (uint64_t w; end - run >= 8; run += 8) {
      std::memcpy(&w, run, 8);
      if ((w & detail::kHighs) || detail::AnyBelow20(w) || detail::AnyEqual(w, '"') || detail::AnyEqual(w, '\\') ||
          detail::AnyEqual(w, '<') || detail::AnyEqual(w, '>') || detail::AnyEqual(w, '&')) {
        break;
      }
    }
    while (run != end && kPlain[*run]) ++run;
    if (const size_t n = static_cast<size_t>(run - bytes) - i; n > 0) {
      out.append(s.data() + i, n);
      i += n;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t len;
    const int cp = DecodeRune(s, i, len);
    if (cp < 0) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[32];
  char* end = rapidjson::internal::dtoa(d, buf);
  std::string_view text(buf, static_cast<size_t>(end - buf));
  // Whole numbers read back the same without the ".0" that the conversion adds.
  if (text.size() > 2 && text.substr(text.size() - 2) == ".0") text.remove_suffix(2);
  out += text;
}

void Writer::Int(int64_t i) { Scalar(std::to_string(i)); }

void Writer::Uint(uint64_t u) { Scalar(std::to_string(u)); }

void Writer::Double(double d) {
  Separate();
  AppendDouble(out_, d);
  comma_ = true;
}

void Writer::String(std::string_view s) {
  Separate();
  AppendString(out_, s);
  comma_ = true;
}

void Writer::Key(std::string_view key) {
  Separate();
  AppendString(out_, key);
  out_ += ':';
  comma_ = false;
}

void Writer::Write(const Value& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType: return Null();
    case rapidjson::kFalseType: return Bool(false);
    case rapidjson::kTrueType: return Bool(true);
    case rapidjson::kStringType: return String(std::string_view(v.GetString(), v.GetStringLength()));
    case rapidjson::kNumberType:
      if (v.IsInt64()) return Int(v.GetInt64());
      if (v.IsUint64()) return Uint(v.GetUint64());
      return Double(v.GetDouble());
    case rapidjson::kArrayType:
      BeginArray();
      for (const Value& e : v.GetArray()) Write(e);
      return EndArray();
    case rapidjson::kObjectType:
      BeginObject();
      for (const auto& m : v.GetObject()) {
        Key(std::string_view(m.name.GetString(), m.name.GetStringLength()));
        Write(m.value);
      }
      return EndObject();
  }
}

std::string Write(const Value& v) {
  Writer w;
  w.Write(v);
  return w.Take();
}

namespace detail {

std::string Path::Text() const {
  if (!parent) return {};
  std::string out = parent->Text();
  if (is_index) {
    out += '[' + std::to_string(index) + ']';
  } else {
    if (!out.empty()) out += '.';
    out += key;
  }
  return out;
}

void Mismatch(DecodeState& st, const Path& path, const char* want) {
  if (!st.err.empty()) return;
  const std::string where = path.Text();
  st.err = where.empty() ? std::string("json: cannot decode value as ") + want
                         : "json: cannot decode \"" + where + "\" as " + want;
}

void RecordReader::Finish() {
  if (!st_.err.empty() || !st_.strict) return;
  // When as many listed keys were found as the object has members, every member is a listed one.
  if (found_ == obj_.MemberCount()) return;
  for (const auto& m : obj_.GetObject()) {
    const std::string_view name(m.name.GetString(), m.name.GetStringLength());
    bool listed = false;
    for (size_t i = 0; i < known_count_ && !listed; ++i) listed = name == known_[i];
    for (size_t i = 0; i < overflow_.size() && !listed; ++i) listed = name == overflow_[i];
    if (!listed) {
      st_.err = "json: unknown field \"" + Path{&path_, name}.Text() + "\"";
      return;
    }
  }
}

}  // namespace detail
}  // namespace sdk::json
