// The YAML form of records: the same Fields lists as JSON (base/json.h), with a few flags of
// their own for the places where the YAML form differs.
//
// Writing keeps the declared order, honours base::json::kOmitEmpty, writes texts that a YAML
// reader would take for a number, a boolean or null in double quotes, and repairs invalid
// UTF-8. Reading is typed by the record: a scalar becomes a text, a number or a boolean as the
// member wants; strict reading refuses a key the record does not list and a key given twice.
#pragma once

#include <cstdint>
#include <limits>
#include <utility>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"

namespace core {

// Member flags of the YAML form; base::json ignores them.
inline constexpr unsigned kJSONOnly = 1u << 8;        // never read from or written to YAML
inline constexpr unsigned kYAMLKeepEmpty = 1u << 9;   // written in YAML even when kOmitEmpty drops it from JSON
inline constexpr unsigned kYAMLLowerKey = 1u << 10;   // the YAML key is the JSON key in lower case
inline constexpr unsigned kYAMLOmitEmpty = 1u << 11;  // a record left out of YAML when its JSON form is {}

namespace yaml {

// Documents holding more nodes than this are refused; aliases make a small text large.
inline constexpr size_t kMaxNodes = 1 << 20;

namespace detail {

template <class T>
concept StringMapLike = std::is_base_of_v<std::map<std::string, std::string>, T>;

// True when a plain scalar of this text would read back as something other than a text.
bool NeedsQuotes(std::string_view s);
void WriteString(YAML::Emitter& e, std::string_view s);
int Line(const YAML::Node& n);
std::string Describe(const YAML::Node& n);
std::optional<bool> ParseBool(const YAML::Node& n);
std::optional<int64_t> ParseInt(const YAML::Node& n);

}  // namespace detail

template <class T>
void Write(YAML::Emitter& e, const T& v);

class Encoder {
 public:
  explicit Encoder(YAML::Emitter& e) : e_(e) {}
  template <class F>
  void operator()(const char* key, const F& field, unsigned flags = 0) {
    if (flags & kJSONOnly) return;
    if ((flags & base::json::kOmitEmpty) && !(flags & kYAMLKeepEmpty) && base::json::detail::IsEmpty(field)) return;
    if constexpr (base::json::detail::Record<F>) {
      if ((flags & kYAMLOmitEmpty) && base::json::ToValue(field).empty()) return;
    }
    e_ << YAML::Key;
    detail::WriteString(e_, (flags & kYAMLLowerKey) ? base::ToLower(key) : std::string(key));
    e_ << YAML::Value;
    Write(e_, field);
  }

 private:
  YAML::Emitter& e_;
};

template <class T>
void Write(YAML::Emitter& e, const T& v) {
  using namespace base::json::detail;
  if constexpr (std::is_same_v<T, bool>) {
    e << v;
  } else if constexpr (std::is_integral_v<T>) {
    e << static_cast<long long>(v);
  } else if constexpr (std::is_base_of_v<std::string, T>) {
    detail::WriteString(e, v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      Write(e, *v);
    } else {
      e << YAML::Null;
    }
  } else if constexpr (IsVector<T>::value) {
    e << YAML::BeginSeq;
    for (const auto& item : v) Write(e, item);
    e << YAML::EndSeq;
  } else if constexpr (detail::StringMapLike<T>) {
    e << YAML::BeginMap;
    for (const auto& [k, item] : v) {
      e << YAML::Key;
      detail::WriteString(e, k);
      e << YAML::Value;
      detail::WriteString(e, item);
    }
    e << YAML::EndMap;
  } else if constexpr (Record<T>) {
    e << YAML::BeginMap;
    Encoder enc(e);
    // Fields() only reads through the encoder.
    const_cast<T&>(v).Fields(enc);
    e << YAML::EndMap;
  } else {
    static_assert(sizeof(T) == 0, "type has no YAML form");
  }
}

// The YAML document of a value, ending with a line feed.
template <class T>
std::string Encode(const T& v) {
  YAML::Emitter e;
  e.SetIndent(2);
  Write(e, v);
  std::string out = e.c_str();
  out.push_back('\n');
  return out;
}

class Decoder {
 public:
  struct State {
    bool strict = true;
    size_t budget = kMaxNodes;
    std::optional<base::Error> err;
  };

  Decoder(const YAML::Node& node, std::string path, State& state)
      : node_(node), path_(std::move(path)), state_(state) {}

  template <class F>
  void operator()(const char* key, F& field, unsigned flags = 0) {
    if (flags & kJSONOnly) return;
    std::string k = (flags & kYAMLLowerKey) ? base::ToLower(key) : std::string(key);
    if (Failed() || !node_.IsMap()) {
      known_.push_back(std::move(k));
      return;
    }
    for (auto it = node_.begin(); it != node_.end(); ++it) {
      if (it->first.IsScalar() && it->first.Scalar() == k) {
        Into(it->second, field, path_.empty() ? k : path_ + "." + k);
        break;
      }
    }
    known_.push_back(std::move(k));
  }

  // Reports, when strict, the first key the record did not list or that appears twice.
  void FinishRecord();

  template <class T>
  void Into(const YAML::Node& n, T& out, const std::string& path);

  bool Failed() const { return state_.err.has_value(); }
  void Fail(const YAML::Node& at, std::string message) {
    if (!Failed()) state_.err = base::Error(fmt::format("yaml: line {}: {}", detail::Line(at), message));
  }
  void Mismatch(const YAML::Node& n, const std::string& path, const char* want) {
    Fail(n, fmt::format("cannot decode {} into {} of type {}", detail::Describe(n), base::Quote(path), want));
  }

 private:
  const YAML::Node& node_;
  std::string path_;
  State& state_;
  std::vector<std::string> known_;
};

template <class T>
void Decoder::Into(const YAML::Node& n, T& out, const std::string& path) {
  using namespace base::json::detail;
  if (Failed()) return;
  if (state_.budget == 0) return Fail(n, "document too large");
  --state_.budget;
  if constexpr (IsOptional<T>::value) {
    if (n.IsNull()) {
      out.reset();
      return;
    }
    typename T::value_type inner{};
    if (out) inner = *out;
    Into(n, inner, path);
    if (!Failed()) out = std::move(inner);
  } else if (n.IsNull()) {
    if constexpr (IsVector<T>::value || detail::StringMapLike<T>) out.clear();
  } else if constexpr (std::is_same_v<T, bool>) {
    const auto b = detail::ParseBool(n);
    if (!b) return Mismatch(n, path, "boolean");
    out = *b;
  } else if constexpr (std::is_integral_v<T>) {
    const auto i = detail::ParseInt(n);
    if (!i || !std::in_range<T>(*i)) return Mismatch(n, path, "integer");
    out = static_cast<T>(*i);
  } else if constexpr (std::is_base_of_v<std::string, T>) {
    if (!n.IsScalar()) return Mismatch(n, path, "string");
    out = n.Scalar();
  } else if constexpr (IsVector<T>::value) {
    if (!n.IsSequence()) return Mismatch(n, path, "list");
    out.clear();
    size_t i = 0;
    for (const auto& item : n) {
      typename T::value_type v{};
      Into(item, v, fmt::format("{}[{}]", path, i++));
      if (Failed()) return;
      out.push_back(std::move(v));
    }
  } else if constexpr (detail::StringMapLike<T>) {
    if (!n.IsMap()) return Mismatch(n, path, "object");
    out.clear();
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (!it->first.IsScalar()) return Mismatch(it->first, path, "string key");
      const std::string& key = it->first.Scalar();
      std::string v;
      Into(it->second, v, path.empty() ? key : path + "." + key);
      if (Failed()) return;
      if (state_.strict && out.contains(key)) return Fail(it->first, fmt::format("key {} given twice", base::Quote(key)));
      out[key] = std::move(v);
    }
  } else if constexpr (Record<T>) {
    if (!n.IsMap()) return Mismatch(n, path, "object");
    Decoder sub(n, path, state_);
    out.Fields(sub);
    sub.FinishRecord();
  } else {
    static_assert(sizeof(T) == 0, "type has no YAML form");
  }
}

// Parses one YAML document and decodes it into out. An empty document leaves out unchanged.
template <class T>
base::Status Decode(std::string_view text, T& out, bool strict = true) {
  Decoder::State state;
  state.strict = strict;
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    Decoder d(root, "", state);
    d.Into(root, out, "");
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return base::Fail("yaml: " + e.msg);
    return base::Failf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  }
  if (state.err) return std::unexpected(std::move(*state.err));
  return {};
}

}  // namespace yaml
}  // namespace core
