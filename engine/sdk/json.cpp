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

// Where the escaping writes: a string appended to, or a writer's buffer.
struct StringSink {
  std::string& out;
  void Put(char c) { out += c; }
  void Put(std::string_view s) { out.append(s); }
};

// The length of the run of bytes at the start of s that are written as they stand.
size_t PlainLength(std::string_view s) {
  const unsigned char* const bytes = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* const end = bytes + s.size();
  const unsigned char* run = bytes;
  for (uint64_t w; end - run >= 8; run += 8) {
    std::memcpy(&w, run, 8);
    // Bytes from 0x80 up are flagged exactly by their own high bits. The quote and & differ
    // only in the bit 0x04, < and > only in 0x02: one test each pair.
    const uint64_t stops = (w & detail::kHighs) | detail::Below20Mask(w) | detail::EqualMask(w, '\\') |
                           detail::EqualMask(w | detail::kOnes * 0x04, '&') | detail::EqualMask(w | detail::kOnes * 0x02, '>');
    if (stops) return static_cast<size_t>(run - bytes) + detail::FirstFlagged(stops);
  }
  while (run != end && kPlain[*run]) ++run;
  return static_cast<size_t>(run - bytes);
}

template <class Sink>
void Escape(Sink& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.Put('"');
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Characters that need no escape go out in runs; Base64 payloads consist of nothing else,
    // and engines write tens of kilobytes of them in one call.
    if (const size_t n = PlainLength(s.substr(i)); n > 0) {
      out.Put(s.substr(i, n));
      i += n;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out.Put("\\\""); break;
        case '\\': out.Put("\\\\"); break;
        case '\n': out.Put("\\n"); break;
        case '\r': out.Put("\\r"); break;
        case '\t': out.Put("\\t"); break;
        case '\b': out.Put("\\b"); break;
        case '\f': out.Put("\\f"); break;
        default: {
          // The other controls, <, > and &.
          const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.Put(std::string_view(u, 6));
        }
      }
      ++i;
      continue;
    }
    size_t len;
    const int cp = DecodeRune(s, i, len);
    if (cp < 0) {
      out.Put("\\ufffd");
    } else if (cp == 0x2028 || cp == 0x2029) {
      out.Put(cp == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.Put(s.substr(i, len));
    }
    i += len;
  }
  out.Put('"');
}

// The decimal digits of u, written backwards from end; returns where they start.
char* Digits(uint64_t u, char* end) {
  do {
    *--end = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  return end;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  StringSink sink{out};
  Escape(sink, s);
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

void Writer::Grow(size_t n) {
  size_t want = cap_ * 2;
  if (want < n_ + n) want = n_ + n;
  // The text may have been cut to its length by str().
  out_.resize(want);
  p_ = out_.data();
  cap_ = want;
}

const std::string& Writer::str() const {
  out_.resize(n_);
  cap_ = n_;
  return out_;
}

std::string Writer::Take() {
  out_.resize(n_);
  std::string text = std::move(out_);
  out_ = std::string();
  cap_ = n_ = 0;
  p_ = nullptr;
  comma_ = false;
  return text;
}

void Writer::Int(int64_t i) {
  Separate();
  char buf[24];
  char* const end = buf + sizeof buf;
  const uint64_t magnitude = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  char* begin = Digits(magnitude, end);
  if (i < 0) *--begin = '-';
  Put(std::string_view(begin, static_cast<size_t>(end - begin)));
  comma_ = true;
}

void Writer::Uint(uint64_t u) {
  Separate();
  char buf[24];
  char* const end = buf + sizeof buf;
  const char* begin = Digits(u, end);
  Put(std::string_view(begin, static_cast<size_t>(end - begin)));
  comma_ = true;
}

void Writer::Double(double d) {
  Separate();
  std::string text;
  AppendDouble(text, d);
  Put(text);
  comma_ = true;
}

void Writer::String(std::string_view s) {
  Separate();
  // Most texts need no escape: measured, then copied with their quotes at once.
  if (const size_t n = s.size(); PlainLength(s) == n) {
    char* const room = Room(n + 2);
    room[0] = '"';
    std::memcpy(room + 1, s.data(), n);
    room[n + 1] = '"';
    Advance(n + 2);
  } else {
    Escape(*this, s);
  }
  comma_ = true;
}

void Writer::Base64(std::string_view bytes) {
  Separate();
  const size_t n = Base64Length(bytes.size());
  char* const room = Room(n + 2);
  room[0] = '"';
  Base64EncodeTo(bytes, room + 1);
  room[n + 1] = '"';
  Advance(n + 2);
  comma_ = true;
}

void Writer::Key(std::string_view key) {
  Separate();
  // Record keys are plain names, copied as they stand.
  char* const room = Room(key.size() + 3);
  size_t i = 0;
  while (i < key.size() && kPlain[static_cast<unsigned char>(key[i])]) {
    room[i + 1] = key[i];
    ++i;
  }
  if (i == key.size()) {
    room[0] = '"';
    room[i + 1] = '"';
    room[i + 2] = ':';
    Advance(i + 3);
  } else {
    Escape(*this, key);
    Put(':');
  }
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
