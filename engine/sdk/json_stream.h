// Decoding JSON text straight into a record, in one pass and without a parsed document: for the
// engine call's Input, where building the document tree and walking it costs more than the call
// itself, and for the session state an engine hands back to itself. It walks the same Fields
// lists as sdk::json::Decode and agrees with it, strict or not, on which texts it accepts and on
// what it makes of them; a failure gives no reason, since what it serves answers any fault the
// same way.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "sdk/json.h"

namespace sdk::json {

// Texts an engine carries in itself and is handed back, as a value of one of the Input's maps,
// with every call: the built-in rules pack, some 4 KB sent as a decoy's file. A value that is
// exactly such a text's JSON form is taken as that text after one comparison, where decoding it
// would cost the interpreter tens of thousands of instructions a call. Registered while the
// engine is initialized; the text must live as long as the engine.
void KnowText(std::string_view text);

namespace stream {

// A cursor over JSON text that checks it as it goes. Every Read* fails (returns false) on text
// that is not the JSON it expects; Skip reads any one value.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  void Space() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t')) ++p_;
  }
  bool AtEnd() const { return p_ >= s_.size(); }
  char Peek() const { return p_ < s_.size() ? s_[p_] : '\0'; }
  bool Take(char c) {
    // Compact text, as the worker writes it, has the character right here.
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    Space();
    if (Peek() != c) return false;
    ++p_;
    return true;
  }
  bool TakeNull() {
    Space();
    // The four letters as one word, where a comparison of texts would cost a call.
    uint32_t w, null;
    if (s_.size() - p_ < 4) return false;
    std::memcpy(&w, s_.data() + p_, 4);
    std::memcpy(&null, "null", 4);
    if (w != null) return false;
    p_ += 4;
    return true;
  }
  bool TakeWord(std::string_view w) {
    Space();
    if (s_.substr(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  size_t Position() const { return p_; }
  std::string_view Rest() const { return s_.substr(p_); }
  void Advance(size_t n) { p_ += n; }
  std::string_view Text(size_t from) const { return s_.substr(from, p_ - from); }

  bool ReadString(std::string& out);
  // A string that is the JSON form of a text given to KnowText: its view of that text.
  bool ReadKnownText(std::string_view& out);
  // A string's text without a copy: a view into the input when the string holds no escape,
  // else decoded into scratch, which the view then shows.
  bool ReadString(std::string_view& out, std::string& scratch);
  // An integer written without fraction or exponent, as its sign and magnitude.
  bool ReadInteger(bool& negative, uint64_t& magnitude);
  bool ReadBool(bool& out);
  // Any one value inside depth containers; containers nest at most kMaxDepth deep.
  bool Skip(size_t depth);

  // The members of an object: calls member(key) at each, which must read the value.
  template <class F>
  bool Object(F&& member) {
    if (!Take('{')) return false;
    if (Take('}')) return true;
    std::string scratch;
    std::string_view key;
    for (;;) {
      Space();
      if (!ReadString(key, scratch) || !Take(':') || !member(key)) return false;
      if (Take(',')) continue;
      return Take('}');
    }
  }
  template <class F>
  bool Array(F&& item) {
    if (!Take('[')) return false;
    if (Take(']')) return true;
    for (;;) {
      if (!item()) return false;
      if (Take(',')) continue;
      return Take(']');
    }
  }

 private:
  // The rest of a string after its opening quote, escapes and all, appended to out.
  bool DecodeString(std::string& out);
  // The length of the run of plain string characters at the cursor.
  size_t PlainRun() const;

  std::string_view s_;
  size_t p_ = 0;
};

// Whether text is one JSON value exactly as writing its parsed document gives it: no white space,
// integers of at most 18 digits other than -0 and no other numbers, and strings of printable
// ASCII with only the escapes the writer uses. False for some texts that are (a text with a
// fraction, say), which then take the longer way.
bool IsWritten(std::string_view text);

// The length of the JSON value at the start of text when it is in that written form and nests
// no deeper than Skip(depth) accepts; 0 for every other text, which then takes the longer way.
// One pass checks and measures the session state that comes back with every call.
size_t WrittenLength(std::string_view text, size_t depth);

struct Options {
  bool strict = false;
};

template <class T>
bool ReadValue(Scanner& in, T& out, size_t depth, const Options& o);

// An integer into T, with the range checks of the document decoder.
template <class T>
bool ReadIntegral(Scanner& in, T& out) {
  bool negative = false;
  uint64_t m = 0;
  if (!in.ReadInteger(negative, m)) return false;
  if (negative) {
    if (m > uint64_t{1} << 63) return false;
    const int64_t i = static_cast<int64_t>(0 - m);
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return false;
    } else if (i < static_cast<int64_t>(std::numeric_limits<T>::min())) {
      return false;
    }
    out = static_cast<T>(i);
    return true;
  }
  if (m > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
  out = static_cast<T>(m);
  return true;
}

// Whether the n bytes at key spell name, a literal of n characters: compared in words, which the
// literal turns into constants, where a call of memcmp would cost the interpreter a loop.
template <size_t N>
[[gnu::always_inline]] inline bool SameName(const char* key, const char (&name)[N]) {
  constexpr size_t n = N - 1;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint32_t a, b;
    std::memcpy(&a, key + i, 4);
    std::memcpy(&b, name + i, 4);
    if (a != b) return false;
  }
  for (; i < n; ++i) {
    if (key[i] != name[i]) return false;
  }
  return true;
}

// Hands a member to the field of its name; the first of two equal keys wins, as in a document.
// Inlined into each record's Fields list, each field costs a comparison of lengths unless it has
// the key's.
class FieldReader {
 public:
  FieldReader(Scanner& in, std::string_view key, uint64_t& seen, size_t depth, const Options& o)
      : in_(in), key_(key), seen_(seen), depth_(depth), options_(o) {}
  template <size_t N, class F>
  [[gnu::always_inline]] void operator()(const char (&name)[N], F& field, unsigned = 0) {
    const size_t index = index_++;
    if (handled_ || key_.size() != N - 1 || !SameName(key_.data(), name)) return;
    handled_ = true;
    const uint64_t bit = index < 64 ? uint64_t{1} << index : 0;
    if (bit == 0 || (seen_ & bit)) {
      ok_ = in_.Skip(depth_);
      return;
    }
    seen_ |= bit;
    ok_ = ReadValue(in_, field, depth_, options_);
  }
  // Whether the value was read by a field, or skipped as a member the record lacks (which
  // strict decoding refuses).
  bool Finish() {
    if (handled_) return ok_;
    return !options_.strict && in_.Skip(depth_);
  }

 private:
  Scanner& in_;
  std::string_view key_;
  uint64_t& seen_;
  size_t depth_;
  const Options& options_;
  size_t index_ = 0;
  bool handled_ = false;
  bool ok_ = false;
};

template <class T>
bool ReadValue(Scanner& in, T& out, size_t depth, const Options& o) {
  using detail::IsMap;
  using detail::IsOptional;
  using detail::IsVector;
  in.Space();
  if constexpr (std::is_same_v<T, RawJSON>) {
    // The value's compact text, written as a parsed document writes it.
    const size_t from = in.Position();
    if (in.TakeNull()) {
      out.clear();
      return true;
    }
    // A state the engine wrote itself is already in that form, and is taken as it stands.
    if (const size_t n = WrittenLength(in.Rest(), depth); n > 0) {
      out.assign(in.Rest().substr(0, n));
      in.Advance(n);
      return true;
    }
    if (!in.Skip(depth)) return false;
    auto doc = Parse(in.Text(from));
    if (!doc) return false;
    out = Write(*doc);
    return true;
  } else {
    if (in.Peek() == 'n') {
      if (!in.TakeNull()) return false;
      if constexpr (IsOptional<T>::value) {
        out.reset();
      } else if constexpr (IsVector<T>::value || IsMap<T>::value || std::is_same_v<T, StringMap> ||
                           std::is_same_v<T, Bytes>) {
        out.clear();
      }
      return true;
    }
    if constexpr (IsOptional<T>::value) {
      typename T::value_type inner{};
      if (out) inner = *out;
      if (!ReadValue(in, inner, depth, o)) return false;
      out = std::move(inner);
      return true;
    } else if constexpr (std::is_same_v<T, bool>) {
      return in.ReadBool(out);
    } else if constexpr (std::is_integral_v<T>) {
      return ReadIntegral(in, out);
    } else if constexpr (std::is_floating_point_v<T>) {
      // Numbers with fractions read as the document reader reads them.
      const size_t from = in.Position();
      if (!in.Skip(depth)) return false;
      auto doc = Parse(in.Text(from));
      if (!doc || !doc->IsNumber()) return false;
      out = static_cast<T>(doc->GetDouble());
      return true;
    } else if constexpr (std::is_same_v<T, Bytes>) {
      std::string scratch;
      std::string_view text;
      return in.ReadString(text, scratch) && Base64Decode(text, out);
    } else if constexpr (std::is_same_v<T, std::string>) {
      std::string_view text;
      if (!in.ReadString(text, out)) return false;
      if (text.data() != out.data()) out.assign(text);
      return true;
    } else if constexpr (IsVector<T>::value) {
      if (depth >= kMaxDepth) return false;
      out.clear();
      return in.Array([&] {
        typename T::value_type item{};
        if (!ReadValue(in, item, depth + 1, o)) return false;
        out.push_back(std::move(item));
        return true;
      });
    } else if constexpr (std::is_same_v<T, StringMap>) {
      if (depth >= kMaxDepth) return false;
      out.clear();
      std::string scratch;
      return in.Object([&](std::string_view key) {
        std::string_view value;
        in.Space();
        // A null stands for an empty text, as a plain member of a record is left as it was.
        if (in.Peek() == 'n') {
          if (!in.TakeNull()) return false;
        } else if (!in.ReadKnownText(value) && !in.ReadString(value, scratch)) {
          return false;
        }
        // A writer of maps gives their keys in order: each goes in at the end without a search,
        // as the hint tells the map to try first. A key given twice keeps its last value.
        const size_t before = out.size();
        auto at = out.emplace_hint(out.end(), key, value);
        if (out.size() == before) at->second.assign(value);
        return true;
      });
    } else if constexpr (IsMap<T>::value) {
      if (depth >= kMaxDepth) return false;
      out.clear();
      return in.Object([&](std::string_view key) {
        typename T::mapped_type item{};
        if (!ReadValue(in, item, depth + 1, o)) return false;
        if (out.empty() || std::string_view(out.rbegin()->first) < key) {
          out.emplace_hint(out.end(), key, std::move(item));
        } else {
          out.insert_or_assign(std::string(key), std::move(item));
        }
        return true;
      });
    } else {
      if (depth >= kMaxDepth) return false;
      uint64_t seen = 0;
      return in.Object([&](std::string_view key) {
        FieldReader fr(in, key, seen, depth + 1, o);
        out.Fields(fr);
        return fr.Finish();
      });
    }
  }
}

}  // namespace stream

// Decodes one JSON value, white space around it allowed, into out; false when the text is not
// JSON or does not fit the record (then out is partly written). Strict decoding refuses a member
// the record lacks.
template <class T>
bool DecodeStream(std::string_view text, T& out, bool strict = false) {
  stream::Scanner in(text);
  if (!stream::ReadValue(in, out, 0, stream::Options{strict})) return false;
  in.Space();
  return in.AtEnd();
}

}  // namespace sdk::json
