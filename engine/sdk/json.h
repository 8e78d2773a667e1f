// JSON for portable code, without exceptions: a DOM reader (rapidjson), a streaming writer, and
// record codecs that walk the same `Fields` lists as the service's base::json:
//
//   struct Greeting {
//     std::string text;
//     int64_t count = 0;
//     template <class V> void Fields(V& v) {
//       v("text", text);
//       v("count", count, sdk::kOmitEmpty);
//     }
//   };
//   std::string s = sdk::json::Encode(g);
//   auto ok = sdk::json::Decode(s, g);
//
// Writing follows the service's rules: members keep their declared order, invalid UTF-8 becomes
// U+FFFD, "<", ">", "&", U+2028 and U+2029 are escaped. Decoding is strict by default (a member
// the record lacks is refused); a JSON null leaves a plain member unchanged and empties an
// optional, a list, a map, Bytes or RawJSON.
#pragma once

#ifndef RAPIDJSON_HAS_STDSTRING
#define RAPIDJSON_HAS_STDSTRING 1
#endif

#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "rapidjson/document.h"
#include "sdk/encoding.h"
#include "sdk/expected.h"
#include "sdk/traits.h"
#include "sdk/wire.h"

namespace sdk::json {

using Document = rapidjson::Document;
using Value = rapidjson::Value;

// Arrays and objects nested deeper than this are refused, which bounds the recursion of every
// walk over a parsed document.
inline constexpr size_t kMaxDepth = 128;

// Parses exactly one JSON value; white space may surround it.
expected<Document, std::string> Parse(std::string_view text);

// The deepest nesting of arrays and objects in text, counting only brackets outside strings.
size_t NestingDepth(std::string_view text);

// Appends s as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s);
// Appends the shortest text that reads back as d; NaN and infinities become null.
void AppendDouble(std::string& out, double d);

// Writes compact JSON in the order of the calls; separators are placed by the writer. The text
// grows in a buffer of the writer's own, written through a pointer rather than appended to a
// string piece by piece, which costs the interpreter a library call for every piece.
class Writer {
 public:
  // Room for a small record at once, rather than growing through every small size.
  Writer() { Grow(256); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  void Null() { Scalar("null"); }
  void Bool(bool b) { Scalar(b ? std::string_view("true") : std::string_view("false")); }
  void Int(int64_t i);
  void Uint(uint64_t u);
  void Double(double d);
  void String(std::string_view s);
  // Bytes as the string of their Base64, which needs no escape.
  void Base64(std::string_view bytes);
  // A JSON text written as it is; the caller vouches that it is one JSON value.
  void Raw(std::string_view json) { Scalar(json); }
  void Key(std::string_view key);
  // A key known to need no escape.
  void Name(std::string_view name) {
    Separate();
    char* const room = Room(name.size() + 3);
    room[0] = '"';
    std::memcpy(room + 1, name.data(), name.size());
    room[name.size() + 1] = '"';
    room[name.size() + 2] = ':';
    Advance(name.size() + 3);
    comma_ = false;
  }
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  // A whole parsed value.
  void Write(const Value& v);

  const std::string& str() const;
  std::string Take();

  // The text as raw bytes, for the escaping and number code that writes into it.
  char* Room(size_t n) {
    if (cap_ - n_ < n) Grow(n);
    return p_ + n_;
  }
  void Advance(size_t n) { n_ += n; }
  void Put(char c) {
    if (n_ == cap_) Grow(1);
    p_[n_++] = c;
  }
  void Put(std::string_view s) {
    std::memcpy(Room(s.size()), s.data(), s.size());
    n_ += s.size();
  }

 private:
  void Grow(size_t n);
  void Separate() {
    if (comma_) Put(',');
  }
  void Scalar(std::string_view text) {
    Separate();
    Put(text);
    comma_ = true;
  }
  void Open(char c) {
    Separate();
    Put(c);
    comma_ = false;
  }
  void Close(char c) {
    Put(c);
    comma_ = true;
  }
  // out_ holds the text in its first n_ bytes; its size is the room (cap_), but for str(), which
  // cuts it to the text until the next write.
  mutable std::string out_;
  mutable size_t cap_ = 0;
  char* p_ = nullptr;
  size_t n_ = 0;
  bool comma_ = false;
};

// The compact text of a parsed value.
std::string Write(const Value& v);

namespace detail {

// Tests on eight bytes at once, for the scans over strings, which would otherwise cost the
// interpreter a dozen instructions a byte: masks that flag, in its high bit, each byte of w that
// is below 0x20, or is c. The lowest byte flagged (the first in memory, wasm and x86 being
// little-endian) is exact, while bytes above it may be flagged wrongly; so the index of the first
// byte that is below 0x20, a quote or a backslash is FirstFlagged(StringStops(w)), and a mask is
// zero exactly when no byte is such.
inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighs = 0x8080808080808080ull;
inline uint64_t Below20Mask(uint64_t w) { return (w - kOnes * 0x20) & ~w & kHighs; }
inline uint64_t EqualMask(uint64_t w, uint8_t c) {
  const uint64_t v = w ^ (kOnes * c);
  return (v - kOnes) & ~v & kHighs;
}
inline uint64_t StringStops(uint64_t w) { return Below20Mask(w) | EqualMask(w, '"') | EqualMask(w, '\\'); }
inline size_t FirstFlagged(uint64_t mask) { return static_cast<size_t>(__builtin_ctzll(mask)) >> 3; }

using sdk::traits::IsMap;
using sdk::traits::IsOptional;
using sdk::traits::IsVector;

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class T>
void WriteValue(Writer& w, const T& v);

class RecordWriter {
 public:
  explicit RecordWriter(Writer& w) : w_(w) {}
  // Member names are literals of plain ASCII letters and digits, written as they stand.
  template <size_t N, class F>
  void operator()(const char (&key)[N], const F& field, unsigned flags = 0) {
    if ((flags & kOmitEmpty) && IsEmpty(field)) return;
    w_.Name(std::string_view(key, N - 1));
    WriteValue(w_, field);
  }

 private:
  Writer& w_;
};

template <class T>
void WriteValue(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.Base64(v);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    if (v.empty()) {
      w.Null();
    } else {
      w.Raw(v);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, StringMap>) {
    if (v.empty()) return w.Null();
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      w.String(e);
    }
    w.EndObject();
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return w.Null();
    WriteValue(w, *v);
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) WriteValue(w, e);
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      WriteValue(w, e);
    }
    w.EndObject();
  } else {
    w.BeginObject();
    RecordWriter rw(w);
    // Fields() only reads through the record writer.
    const_cast<T&>(v).Fields(rw);
    w.EndObject();
  }
}

struct DecodeState {
  bool strict = true;
  std::string err;
};

// Where a value sits in the document being decoded: the member key or the list index under its
// parent. Only an error spells it out ("a.b[2].c"), so that decoding builds no text on the way.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;
  size_t index = 0;
  bool is_index = false;
  std::string Text() const;
};

void Mismatch(DecodeState& st, const Path& path, const char* want);

template <class T>
void ReadValue(const Value& v, T& out, const Path& path, DecodeState& st);

class RecordReader {
 public:
  RecordReader(const Value& obj, const Path& path, DecodeState& st) : obj_(obj), path_(path), st_(st) {}
  template <class F>
  void operator()(const char* key, F& field, unsigned = 0) {
    if (known_count_ < kTracked) {
      known_[known_count_++] = key;
    } else {
      overflow_.push_back(key);
    }
    if (!st_.err.empty()) return;
    auto it = obj_.FindMember(key);
    if (it == obj_.MemberEnd()) return;
    ++found_;
    ReadValue(it->value, field, Path{&path_, key}, st_);
  }
  // Reports the first member the record did not list.
  void Finish();

 private:
  // The listed keys, without an allocation for the usual few.
  static constexpr size_t kTracked = 32;
  const Value& obj_;
  const Path& path_;
  DecodeState& st_;
  const char* known_[kTracked];
  size_t known_count_ = 0;
  std::vector<const char*> overflow_;
  size_t found_ = 0;  // listed keys the object holds
};

template <class T>
void ReadInteger(const Value& v, T& out, const Path& path, DecodeState& st) {
  if (v.IsInt64()) {
    const int64_t i = v.GetInt64();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return Mismatch(st, path, "unsigned integer");
      if (static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return Mismatch(st, path, "integer");
      }
    } else {
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        return Mismatch(st, path, "integer");
      }
    }
    out = static_cast<T>(i);
  } else if (v.IsUint64()) {
    const uint64_t u = v.GetUint64();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Mismatch(st, path, "integer");
    out = static_cast<T>(u);
  } else {
    Mismatch(st, path, "integer");
  }
}

template <class T>
void ReadValue(const Value& v, T& out, const Path& path, DecodeState& st) {
  if (!st.err.empty()) return;
  if constexpr (IsOptional<T>::value) {
    if (v.IsNull()) {
      out.reset();
      return;
    }
    typename T::value_type inner{};
    if (out) inner = *out;
    ReadValue(v, inner, path, st);
    if (st.err.empty()) out = std::move(inner);
  } else if (v.IsNull()) {
    if constexpr (IsVector<T>::value || IsMap<T>::value || std::is_same_v<T, StringMap> ||
                  std::is_same_v<T, Bytes> || std::is_same_v<T, RawJSON>) {
      out.clear();
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.IsBool()) return Mismatch(st, path, "boolean");
    out = v.GetBool();
  } else if constexpr (std::is_integral_v<T>) {
    ReadInteger(v, out, path, st);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.IsNumber()) return Mismatch(st, path, "number");
    out = static_cast<T>(v.GetDouble());
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (!v.IsString()) return Mismatch(st, path, "base64 bytes");
    if (!Base64Decode(std::string_view(v.GetString(), v.GetStringLength()), out)) {
      st.err = "json: illegal base64 data in \"" + path.Text() + "\"";
    }
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    out = Write(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.IsString()) return Mismatch(st, path, "string");
    out.assign(v.GetString(), v.GetStringLength());
  } else if constexpr (IsVector<T>::value) {
    if (!v.IsArray()) return Mismatch(st, path, "list");
    out.clear();
    out.reserve(v.Size());
    size_t i = 0;
    for (const Value& e : v.GetArray()) {
      typename T::value_type item{};
      ReadValue(e, item, Path{&path, {}, i++, true}, st);
      if (!st.err.empty()) return;
      out.push_back(std::move(item));
    }
  } else if constexpr (IsMap<T>::value || std::is_same_v<T, StringMap>) {
    if (!v.IsObject()) return Mismatch(st, path, "object");
    out.clear();
    for (const auto& m : v.GetObject()) {
      typename T::mapped_type item{};
      const std::string_view key(m.name.GetString(), m.name.GetStringLength());
      ReadValue(m.value, item, Path{&path, key}, st);
      if (!st.err.empty()) return;
      out.insert_or_assign(std::string(key), std::move(item));
    }
  } else {
    if (!v.IsObject()) return Mismatch(st, path, "object");
    RecordReader rr(v, path, st);
    out.Fields(rr);
    rr.Finish();
  }
}

}  // namespace detail

// The compact JSON text of a value or record.
template <class T>
std::string Encode(const T& v) {
  Writer w;
  detail::WriteValue(w, v);
  return w.Take();
}

// Decodes a parsed value into out; strict decoding refuses members the record lacks.
template <class T>
expected<void, std::string> FromValue(const Value& v, T& out, bool strict = true) {
  detail::DecodeState st{strict, {}};
  detail::ReadValue(v, out, detail::Path{}, st);
  if (!st.err.empty()) return unexpected(std::move(st.err));
  return {};
}

// Parses text and decodes it into out.
template <class T>
expected<void, std::string> Decode(std::string_view text, T& out, bool strict = true) {
  auto doc = Parse(text);
  if (!doc) return unexpected(std::move(doc.error()));
  return FromValue(*doc, out, strict);
}

}  // namespace sdk::json
