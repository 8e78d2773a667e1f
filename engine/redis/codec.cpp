#include "redis/codec.h"

#include "sdk/encoding.h"
#include "sdk/text.h"

namespace redis {
namespace {

constexpr size_t kMaxHeader = 16;
constexpr size_t kMaxArguments = 32;
constexpr size_t kMaxBulk = 8192;
constexpr size_t kMaxInline = 8192;

Parsed Fail(std::string message) {
  Parsed p;
  p.status = Parsed::Status::kError;
  p.error = std::move(message);
  return p;
}

// The header line at buf[at] without its type byte and CRLF; false while it is incomplete, with
// too_long set when the line, type byte and CRLF included, cannot fit kMaxHeader bytes.
bool HeaderLine(std::string_view buf, size_t at, std::string_view& line, size_t& next, bool& too_long) {
  too_long = false;
  const std::string_view window = buf.substr(at, kMaxHeader);
  size_t crlf = window.find('\r');
  while (crlf != std::string_view::npos && (crlf + 1 == window.size() || window[crlf + 1] != '\n')) {
    crlf = window.find('\r', crlf + 1);
  }
  if (crlf == std::string_view::npos) {
    too_long = buf.size() - at >= kMaxHeader;
    return false;
  }
  line = window.substr(1, crlf - 1);
  next = at + crlf + 2;
  return true;
}

// 1 to 10 decimal digits.
bool Length(std::string_view digits, uint64_t& n) {
  if (digits.empty() || digits.size() > 10) return false;
  n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

Parsed ParseArray(std::string_view buf) {
  std::string_view line;
  size_t at = 0;
  bool too_long;
  if (!HeaderLine(buf, 0, line, at, too_long)) return too_long ? Fail("Array header too long") : Parsed{};
  uint64_t count;
  if (!Length(line, count)) return Fail("Invalid length");
  if (count > kMaxArguments) return Fail("Length exceeds limit");
  if (count == 0) return Fail("Invalid command argument count");
  Parsed p;
  for (uint64_t i = 0; i < count; ++i) {
    if (at >= buf.size()) return Parsed{};
    if (buf[at] != '$') return Fail("Command arguments must be bulk strings");
    if (!HeaderLine(buf, at, line, at, too_long)) return too_long ? Fail("Bulk header too long") : Parsed{};
    if (line.starts_with("-")) return Fail("Invalid bulk length");
    uint64_t n;
    if (!Length(line, n)) return Fail("Invalid length");
    if (n > kMaxBulk) return Fail("Length exceeds limit");
    if (buf.size() - at < n + 2) {
      // The terminator is known to be wrong as soon as its first byte is there.
      if (buf.size() - at > n && buf[at + n] != '\r') return Fail("Invalid bulk terminator");
      return Parsed{};
    }
    if (buf.substr(at + n, 2) != "\r\n") return Fail("Invalid bulk terminator");
    p.args.emplace_back(buf.substr(at, n));
    at += n + 2;
  }
  p.status = Parsed::Status::kCommand;
  p.consumed = at;
  return p;
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Splits an inline line into arguments, with double- and single-quoted arguments.
Parsed SplitInline(std::string_view line) {
  Parsed p;
  for (char c : line) {
    if (c == '\r' || c == '\n' || c == '\0') return Fail("Invalid inline input");
  }
  size_t i = 0;
  for (;;) {
    while (i < line.size() && Blank(line[i])) ++i;
    if (i == line.size()) break;
    if (p.args.size() == kMaxArguments) return Fail("Too many inline arguments");
    std::string arg;
    const char quote = line[i];
    if (quote == '"' || quote == '\'') {
      ++i;
      for (;;) {
        if (i == line.size()) return Fail("Invalid quoted argument");
        const char c = line[i];
        if (c == quote) {
          ++i;
          if (i < line.size() && !Blank(line[i])) return Fail("Invalid quoted argument");
          break;
        }
        if (c != '\\') {
          arg += c;
          ++i;
          continue;
        }
        if (i + 1 == line.size()) return Fail("Incomplete escape");
        const char e = line[i + 1];
        if (quote == '\'') {
          // Only a quote is escaped; any other backslash stays with what follows it.
          if (e != '\'') arg += '\\';
          arg += e;
          i += 2;
          continue;
        }
        switch (e) {
          case 'a': arg += '\a'; break;
          case 'b': arg += '\b'; break;
          case 'n': arg += '\n'; break;
          case 'r': arg += '\r'; break;
          case 't': arg += '\t'; break;
          case 'x': {
            if (line.size() - (i + 2) < 2) return Fail("Incomplete hex escape");
            std::string byte;
            if (!sdk::HexDecode(line.substr(i + 2, 2), byte)) return Fail("Invalid hex escape");
            arg += byte;
            i += 2;
            break;
          }
          default: arg += e;
        }
        i += 2;
      }
    } else {
      while (i < line.size() && !Blank(line[i])) arg += line[i++];
    }
    p.args.push_back(std::move(arg));
  }
  p.status = Parsed::Status::kCommand;
  return p;
}

Parsed ParseInline(std::string_view buf) {
  const size_t crlf = buf.find("\r\n");
  if (crlf == std::string_view::npos) {
    return buf.size() >= kMaxInline ? Fail("Inline command too long") : Parsed{};
  }
  if (crlf > kMaxInline) return Fail("Inline command too long");
  Parsed p = SplitInline(buf.substr(0, crlf));
  if (p.status == Parsed::Status::kCommand) p.consumed = crlf + 2;
  return p;
}

}  // namespace

Parsed ParseCommand(std::string_view buf) {
  if (buf.empty()) return Parsed{};
  return buf[0] == '*' ? ParseArray(buf) : ParseInline(buf);
}

// Each reply is put together in one allocation.
std::string Simple(std::string_view s) { return sdk::Cat({"+", s, "\r\n"}); }
std::string Error(std::string_view message) { return sdk::Cat({"-", message, "\r\n"}); }
std::string Integer(int64_t n) { return sdk::Cat({":", std::to_string(n), "\r\n"}); }
std::string Bulk(std::string_view s) { return sdk::Cat({"$", std::to_string(s.size()), "\r\n", s, "\r\n"}); }
std::string ArrayHeader(size_t n) { return sdk::Cat({"*", std::to_string(n), "\r\n"}); }

}  // namespace redis
