#include "sdk/json_stream.h"

#include <array>
#include <cstring>

#include "sdk/encoding.h"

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

}  // namespace

bool Scanner::ReadString(std::string& out) {
  std::string_view text;
  if (!ReadString(text, out)) return false;
  if (text.data() != out.data()) out.assign(text);
  return true;
}

bool Scanner::ReadString(std::string_view& view, std::string& out) {
  if (Peek() != '"') return false;
  ++p_;
  {
    // Most strings hold no escape: their text is the input's.
    const char* const begin = s_.data() + p_;
    const char* const end = s_.data() + s_.size();
    const char* run = begin;
    // Eight bytes at a time while the input has them, the string's end among them or not.
    for (uint64_t w; end - run >= 8; run += 8) {
      std::memcpy(&w, run, 8);
      if (const uint64_t stops = StringStops(w)) {
        run += FirstFlagged(stops);
        break;
      }
    }
    while (run != end && !kStringStop[static_cast<unsigned char>(*run)]) ++run;
    if (run != end && *run == '"') {
      view = std::string_view(begin, static_cast<size_t>(run - begin));
      p_ += static_cast<size_t>(run - begin) + 1;
      return true;
    }
  }
  out.clear();
  if (!DecodeString(out)) return false;
  view = out;
  return true;
}

bool Scanner::DecodeString(std::string& out) {
  for (;;) {
    // Runs of plain characters are copied at once.
    const char* const begin = s_.data() + p_;
    const char* const end = s_.data() + s_.size();
    const char* run = begin;
    for (uint64_t w; end - run >= 8; run += 8) {
      std::memcpy(&w, run, 8);
      if (const uint64_t stops = StringStops(w)) {
        run += FirstFlagged(stops);
        break;
      }
    }
    while (run != end && !kStringStop[static_cast<unsigned char>(*run)]) ++run;
    out.append(begin, static_cast<size_t>(run - begin));
    p_ += static_cast<size_t>(run - begin);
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

bool IsWritten(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const char c = text[i];
    if (c == '"') {
      for (++i;; ++i) {
        if (i >= n) return false;
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b == '"') break;
        if (b < 0x20 || b >= 0x80 || b == '<' || b == '>' || b == '&') return false;
        if (b != '\\') continue;
        if (++i >= n) return false;
        const char e = text[i];
        if (e == '"' || e == '\\' || e == 'n' || e == 'r' || e == 't' || e == 'b' || e == 'f') continue;
        // \u00XX, as the writer spells the controls without a short escape and <, > and &.
        if (e != 'u' || i + 4 >= n || text[i + 1] != '0' || text[i + 2] != '0') return false;
        const int hi = Hex(text[i + 3]), lo = Hex(text[i + 4]);
        if (hi < 0 || lo < 0 || text[i + 3] != kHex[hi] || text[i + 4] != kHex[lo]) return false;
        const int u = hi << 4 | lo;
        const bool short_form = u == '\b' || u == '\t' || u == '\n' || u == '\f' || u == '\r';
        if (!((u < 0x20 && !short_form) || u == '<' || u == '>' || u == '&')) return false;
        i += 4;
      }
      ++i;
    } else if (c == '-' || Digit(c)) {
      if (c == '-') ++i;
      const size_t digits = i;
      while (i < n && Digit(text[i])) ++i;
      if (i - digits > 18 || (c == '-' && text[digits] == '0')) return false;
      if (i < n && (text[i] == '.' || text[i] == 'e' || text[i] == 'E')) return false;
    } else if (c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':') {
      ++i;
    } else if (c == 't' || c == 'f' || c == 'n') {
      // Skip has checked the words.
      i += c == 'f' ? 5 : 4;
    } else {
      return false;  // white space
    }
  }
  return true;
}

}  // namespace sdk::json::stream
