#include "sdk/json_stream.h"

#include <array>
#include <cstring>
#include <vector>

#include "sdk/encoding.h"
#include "sdk/text.h"

namespace sdk::json::stream {
namespace {

using detail::FirstFlagged;
using detail::StringStops;

bool Digit(char c) { return c >= '0' && c <= '9'; }

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes that end a run of plain characters inside a string: the quote, the backslash and
// the controls.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<size_t>(c)] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

struct KnownText {
  std::string_view text;
  std::string json;  // quotes included, written as the worker's writer writes it
};

std::vector<KnownText>& KnownTexts() {
  static std::vector<KnownText> known;
  return known;
}

}  // namespace

bool Scanner::ReadKnownText(std::string_view& out) {
  for (const KnownText& k : KnownTexts()) {
    // Texts that differ mostly differ early: the comparison stops at the first word that does.
    if (s_.size() - p_ < k.json.size() || !EqualText(s_.substr(p_, k.json.size()), k.json)) continue;
    out = k.text;
    p_ += k.json.size();
    return true;
  }
  return false;
}

bool Scanner::ReadString(std::string& out) {
  std::string_view text;
  if (!ReadString(text, out)) return false;
  if (text.data() != out.data()) out.assign(text);
  return true;
}

size_t Scanner::PlainRun() const {
  const char* const begin = s_.data() + p_;
  const char* const end = s_.data() + s_.size();
  const char* run = begin;
  // Eight bytes at a time while the input has them, the string's end among them or not.
  for (uint64_t w; end - run >= 8; run += 8) {
    std::memcpy(&w, run, 8);
    if (const uint64_t stops = StringStops(w)) {
      run += FirstFlagged(stops);
      return static_cast<size_t>(run - begin);
    }
  }
  while (run != end && !kStringStop[static_cast<unsigned char>(*run)]) ++run;
  return static_cast<size_t>(run - begin);
}

bool Scanner::ReadString(std::string_view& view, std::string& out) {
  if (Peek() != '"') return false;
  ++p_;
  // Most strings hold no escape: their text is the input's.
  const size_t n = PlainRun();
  if (p_ + n < s_.size() && s_[p_ + n] == '"') {
    view = s_.substr(p_, n);
    p_ += n + 1;
    return true;
  }
  out.clear();
  if (!DecodeString(out)) return false;
  view = out;
  return true;
}

bool Scanner::DecodeString(std::string& out) {
  for (;;) {
    // Runs of plain characters are copied at once.
    const size_t n = PlainRun();
    out.append(s_.data() + p_, n);
    p_ += n;
    if (p_ >= s_.size()) return false;
    const char c = s_[p_++];
    if (c == '"') return true;
    if (c != '\\') return false;  // a control character
    if (p_ >= s_.size()) return false;
    const char e = s_[p_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto unit = [&](uint32_t& u) {
          if (p_ + 4 > s_.size()) return false;
          u = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = Hex(s_[p_++]);
            if (h < 0) return false;
            u = u << 4 | static_cast<uint32_t>(h);
          }
          return true;
        };
        uint32_t cp;
        if (!unit(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          // A lone low surrogate is taken as its own three bytes, as the document reader does.
          out += static_cast<char>(0xE0 | cp >> 12);
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
          break;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low;
          if (p_ + 2 > s_.size() || s_[p_] != '\\' || s_[p_ + 1] != 'u') return false;
          p_ += 2;
          if (!unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendRune(out, cp);
        break;
      }
      default: return false;
    }
  }
}

bool Scanner::ReadInteger(bool& negative, uint64_t& magnitude) {
  Space();
  negative = Peek() == '-';
  if (negative) ++p_;
  if (!Digit(Peek())) return false;
  uint64_t v = 0;
  const size_t first = p_;
  while (p_ < s_.size() && Digit(s_[p_])) {
    const uint64_t d = static_cast<uint64_t>(s_[p_] - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
    ++p_;
  }
  if (s_[first] == '0' && p_ - first > 1) return false;
  // A fraction or an exponent makes a number that is no integer.
  if (Peek() == '.' || Peek() == 'e' || Peek() == 'E') return false;
  magnitude = v;
  return true;
}

bool Scanner::ReadBool(bool& out) {
  if (TakeWord("true")) {
    out = true;
    return true;
  }
  if (TakeWord("false")) {
    out = false;
    return true;
  }
  return false;
}

bool Scanner::Skip(size_t depth) {
  Space();
  const char c = Peek();
  if (c == '{' || c == '[') {
    if (depth >= kMaxDepth) return false;
    if (c == '[') return Array([&] { return Skip(depth + 1); });
    return Object([&](std::string_view) { return Skip(depth + 1); });
  }
  if (c == '"') {
    std::string scratch;
    std::string_view ignored;
    return ReadString(ignored, scratch);
  }
  if (c == 't' || c == 'f') {
    bool ignored;
    return ReadBool(ignored);
  }
  if (c == 'n') return TakeNull();
  // A number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  if (c == '-') ++p_;
  if (!Digit(Peek())) return false;
  if (Peek() == '0') {
    ++p_;
  } else {
    while (Digit(Peek())) ++p_;
  }
  if (Peek() == '.') {
    ++p_;
    if (!Digit(Peek())) return false;
    while (Digit(Peek())) ++p_;
  }
  if (Peek() == 'e' || Peek() == 'E') {
    ++p_;
    if (Peek() == '+' || Peek() == '-') ++p_;
    if (!Digit(Peek())) return false;
    while (Digit(Peek())) ++p_;
  }
  return true;
}

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Whether \u00XX, its four characters at text[i], is an escape the writer gives: lower-case
// hexadecimal, for a control without a short escape or for <, > or &.
bool WrittenUnicodeEscape(std::string_view text, size_t i) {
  if (text[i] != '0' || text[i + 1] != '0') return false;
  const int hi = Hex(text[i + 2]), lo = Hex(text[i + 3]);
  if (hi < 0 || lo < 0 || text[i + 2] != kLowerHex[hi] || text[i + 3] != kLowerHex[lo]) return false;
  const int u = hi << 4 | lo;
  const bool short_form = u == '\b' || u == '\t' || u == '\n' || u == '\f' || u == '\r';
  return (u < 0x20 && !short_form) || u == '<' || u == '>' || u == '&';
}

// A written string at text[i], the quote: moves i past it; false for anything else.
bool WrittenString(std::string_view text, size_t& i) {
  const size_t n = text.size();
  for (++i;;) {
    // Plain printable ASCII in runs, eight bytes at a time.
    for (uint64_t w; n - i >= 8; i += 8) {
      std::memcpy(&w, text.data() + i, 8);
      if (const uint64_t stops = (w & detail::kHighs) | StringStops(w) | detail::EqualMask(w, '<') |
                                 detail::EqualMask(w, '>') | detail::EqualMask(w, '&')) {
        i += FirstFlagged(stops);
        break;
      }
    }
    if (i >= n) return false;
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b == '"') {
      ++i;
      return true;
    }
    if (b < 0x20 || b >= 0x80 || b == '<' || b == '>' || b == '&') return false;
    if (b != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= n) return false;
    const char e = text[i + 1];
    if (e == '"' || e == '\\' || e == 'n' || e == 'r' || e == 't' || e == 'b' || e == 'f') {
      i += 2;
      continue;
    }
    // The closing quote must follow the four digits.
    if (e != 'u' || i + 6 >= n || !WrittenUnicodeEscape(text, i + 2)) return false;
    i += 6;
  }
}

// A written integer at text[i]: moves i past it; false for anything else.
bool WrittenInteger(std::string_view text, size_t& i) {
  const size_t n = text.size();
  const bool negative = text[i] == '-';
  if (negative) ++i;
  const size_t digits = i;
  while (i < n && Digit(text[i])) ++i;
  const size_t count = i - digits;
  if (count == 0 || count > 18 || (text[digits] == '0' && (count > 1 || negative))) return false;
  return i == n || (text[i] != '.' && text[i] != 'e' && text[i] != 'E');
}

}  // namespace

size_t WrittenLength(std::string_view text, size_t depth) {
  const size_t n = text.size();
  bool object[kMaxDepth];  // of each open container, whether it is an object
  size_t level = 0;
  size_t i = 0;
  // A member's key and colon at text[i].
  const auto key = [&] {
    if (i >= n || text[i] != '"' || !WrittenString(text, i) || i >= n || text[i] != ':') return false;
    ++i;
    return true;
  };
  for (;;) {
    // A value at text[i].
    if (i >= n) return 0;
    const char c = text[i];
    if (c == '{' || c == '[') {
      if (depth + level >= kMaxDepth) return 0;
      ++i;
      if (i < n && text[i] == (c == '{' ? '}' : ']')) {
        ++i;
      } else {
        object[level++] = c == '{';
        if (c == '{' && !key()) return 0;
        continue;
      }
    } else if (c == '"') {
      if (!WrittenString(text, i)) return 0;
    } else if (c == '-' || Digit(c)) {
      if (!WrittenInteger(text, i)) return 0;
    } else {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (text.substr(i, word.size()) != word) return 0;
      i += word.size();
    }
    // What follows a value: the next one in its container, or the container's end.
    for (;;) {
      if (level == 0) return i;
      if (i >= n) return 0;
      const bool in_object = object[level - 1];
      if (text[i] == ',') {
        ++i;
        if (in_object && !key()) return 0;
        break;
      }
      if (text[i] != (in_object ? '}' : ']')) return 0;
      ++i;
      --level;
    }
  }
}

bool IsWritten(std::string_view text) { return !text.empty() && WrittenLength(text, 0) == text.size(); }

}  // namespace sdk::json::stream

namespace sdk::json {

void KnowText(std::string_view text) {
  stream::KnownText k{text, {}};
  AppendString(k.json, text);
  stream::KnownTexts().push_back(std::move(k));
}

}  // namespace sdk::json
