// JSON text and records.
//
// Writing: members keep their declared order; invalid UTF-8 becomes "\ufffd"; "<", ">" and "&"
// are written as "\u003c", "\u003e" and "\u0026" (and U+2028, U+2029 escaped), so that JSON can
// sit inside an HTML page.
//
// Records: a record type lists its members once, in wire order, and the same list serves both
// directions:
//
//   struct Endpoint {
//     std::string transport;
//     int64_t port = 0;
//     template <class V> void Fields(V& v) {
//       v("transport", transport);
//       v("port", port, json::kOmitEmpty);
//     }
//   };
//
// Strict decoding refuses a member that the record does not list, at every depth. A JSON null
// leaves a plain member unchanged and empties an optional, a list or a map.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"
#include "sdk/traits.h"

namespace base::json {

using Value = nlohmann::ordered_json;

// Member flags.
inline constexpr unsigned kOmitEmpty = 1;    // left out when false, 0, "", empty, absent or the zero time
inline constexpr unsigned kTrimmedTime = 2;  // a time written without trailing zeros in its fraction

// The text of a value: compact when indent < 0, else indented by that many blanks per level.
std::string Write(const Value& v, int indent = -1);
// Write appending to out: text holding a secret goes into a buffer reserved for it, which no
// growth copies into memory that is freed unwiped.
void WriteTo(std::string& out, const Value& v, int indent = -1);
// Appends s as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s);

// Parses exactly one JSON value; white space may surround it. Invalid UTF-8 inside the text is
// replaced by U+FFFD first; nesting deeper than 512 levels is refused.
Result<Value> Parse(std::string_view text);

// Removes insignificant white space outside strings and changes nothing else; fails on text
// that is not one JSON value.
Result<std::string> Compact(std::string_view text);

// The text of the value that begins text (after white space) and the rest behind it. The split
// only matches brackets and quotes: parse the value to know that it is JSON.
std::pair<std::string_view, std::string_view> SplitFirstValue(std::string_view text);

// The exact text of the member key of the JSON object in text, as it stands there (escapes,
// number forms and inner white space unchanged); nullopt when the object has no such member.
// Fails when text is not one JSON object or names a member twice.
Result<std::optional<std::string_view>> RawMember(std::string_view text, std::string_view key);

// A JSON value carried as its text, for content that must pass through a record unchanged (a
// signed release manifest inside an update record). It is written as its compact text, which
// differs from the original only in white space outside strings. Decoding a record sees only the
// parsed value, whose compact form may spell escapes and numbers differently: read such content
// from the record's text with RawMember.
struct RawText {
  std::string text;
  bool empty() const { return text.empty(); }
};

// A type may define its own wire form with a specialisation:
//   template <> struct Codec<T> {
//     static Value Encode(const T&);
//     static void Decode(const Value&, T&, Decoder&, const std::string& path);  // d.Fail() on error
//   };
template <class T>
struct Codec;

template <class T>
concept HasCodec = requires { Codec<T>::Encode; };

class Decoder;

template <>
struct Codec<RawText> {
  static Value Encode(const RawText& raw);
  static void Decode(const Value& v, RawText& out, Decoder& d, const std::string& path);
};

namespace detail {

using sdk::traits::IsMap;
using sdk::traits::IsOptional;
using sdk::traits::IsVector;

template <class T>
concept Record = requires(T& t) { t.Fields(std::declval<int&>()); } || requires(T& t) {
  t.template Fields<int>(std::declval<int&>());
};

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Time>) {
    return v.IsZero();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

const char* TypeName(const Value& v);

}  // namespace detail

template <class T>
Value ToValue(const T& v, unsigned flags = 0);

class Encoder {
 public:
  explicit Encoder(Value& obj) : obj_(obj) {}
  template <class F>
  void operator()(const char* key, const F& field, unsigned flags = 0) {
    if ((flags & kOmitEmpty) && detail::IsEmpty(field)) return;
    obj_[key] = ToValue(field, flags);
  }

 private:
  Value& obj_;
};

template <class T>
Value ToValue(const T& v, unsigned flags) {
  using namespace detail;
  if constexpr (HasCodec<T>) {
    return Codec<T>::Encode(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      return Value(static_cast<int64_t>(v));
    } else {
      return Value(static_cast<uint64_t>(v));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    return Value((flags & kTrimmedTime) ? v.FormatTrimmed() : v.Format());
  } else if constexpr (IsOptional<T>::value) {
    return v ? ToValue(*v, flags) : Value(nullptr);
  } else if constexpr (IsVector<T>::value) {
    Value arr = Value::array();
    for (const auto& e : v) arr.push_back(ToValue(e, flags));
    return arr;
  } else if constexpr (IsMap<T>::value) {
    Value obj = Value::object();
    for (const auto& [k, e] : v) obj[k] = ToValue(e, flags);
    return obj;
  } else if constexpr (Record<T>) {
    Value obj = Value::object();
    Encoder enc(obj);
    // Fields() only reads through the encoder.
    const_cast<T&>(v).Fields(enc);
    return obj;
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

class Decoder {
 public:
  struct State {
    bool strict = true;
    std::optional<Error> err;
  };

  Decoder(const Value& obj, std::string path, State& state) : obj_(obj), path_(std::move(path)), state_(state) {}

  template <class F>
  void operator()(const char* key, F& field, unsigned flags = 0) {
    (void)flags;
    known_.push_back(key);
    if (Failed() || !obj_.is_object()) return;
    auto it = obj_.find(key);
    if (it == obj_.end()) return;
    Into(*it, field, path_.empty() ? std::string(key) : path_ + "." + key);
  }

  // Reports the first member the record did not list.
  void FinishRecord();

  template <class T>
  void Into(const Value& v, T& out, const std::string& path);

  bool Strict() const { return state_.strict; }
  bool Failed() const { return state_.err.has_value(); }
  void Fail(std::string message) {
    if (!Failed()) state_.err = Error("json: " + std::move(message));
  }
  void Mismatch(const Value& v, const std::string& path, const char* want);

 private:
  const Value& obj_;
  std::string path_;
  State& state_;
  std::vector<const char*> known_;
};

template <class T>
void Decoder::Into(const Value& v, T& out, const std::string& path) {
  using namespace detail;
  if (Failed()) return;
  if constexpr (HasCodec<T>) {
    Codec<T>::Decode(v, out, *this, path);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    typename T::value_type inner{};
    if (out) inner = *out;
    Into(v, inner, path);
    if (!Failed()) out = std::move(inner);
  } else if (v.is_null()) {
    if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return Mismatch(v, path, "boolean");
    out = v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_integer() || v.is_number_unsigned()) {
      if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Mismatch(v, path, "integer");
        out = static_cast<T>(u);
      } else {
        const int64_t i = v.get<int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
          if (i < 0) return Mismatch(v, path, "unsigned integer");
          if (static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
            return Mismatch(v, path, "integer");
        } else {
          if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
              i > static_cast<int64_t>(std::numeric_limits<T>::max()))
            return Mismatch(v, path, "integer");
        }
        out = static_cast<T>(i);
      }
    } else {
      return Mismatch(v, path, "integer");
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return Mismatch(v, path, "number");
    out = v.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return Mismatch(v, path, "string");
    out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, Time>) {
    if (!v.is_string()) return Mismatch(v, path, "time");
    auto t = Time::Parse(v.get_ref<const std::string&>());
    if (!t) return Fail(fmt::format("{}: {}", path, t.error().Message()));
    out = *t;
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return Mismatch(v, path, "list");
    out.clear();
    out.reserve(v.size());
    size_t i = 0;
    for (const auto& e : v) {
      typename T::value_type item{};
      Into(e, item, fmt::format("{}[{}]", path, i++));
      if (Failed()) return;
      out.push_back(std::move(item));
    }
  } else if constexpr (IsMap<T>::value) {
    if (!v.is_object()) return Mismatch(v, path, "object");
    out.clear();
    for (auto it = v.begin(); it != v.end(); ++it) {
      typename T::mapped_type item{};
      Into(it.value(), item, path.empty() ? it.key() : path + "." + it.key());
      if (Failed()) return;
      out[it.key()] = std::move(item);
    }
  } else if constexpr (Record<T>) {
    if (!v.is_object()) return Mismatch(v, path, "object");
    Decoder sub(v, path, state_);
    out.Fields(sub);
    sub.FinishRecord();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// Decodes a parsed value into out. Strict decoding refuses members the record lacks.
template <class T>
Status FromValue(const Value& v, T& out, bool strict = true) {
  static const Value kEmpty = Value::object();
  Decoder::State state{strict, std::nullopt};
  Decoder d(kEmpty, "", state);
  d.Into(v, out, "");
  if (state.err) return std::unexpected(std::move(*state.err));
  return {};
}

// Parses text and decodes it into out.
template <class T>
Status Decode(std::string_view text, T& out, bool strict = true) {
  auto v = Parse(text);
  if (!v) return std::unexpected(v.error());
  return FromValue(*v, out, strict);
}

// The record's JSON text, compact or indented.
template <class T>
std::string Encode(const T& v, int indent = -1) {
  return Write(ToValue(v), indent);
}

}  // namespace base::json
