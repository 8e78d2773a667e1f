#include "vnc/keyboard.h"

#include "sdk/encoding.h"
#include "sdk/text.h"

namespace vnc {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The length of word when s continues with it at pos, ignoring case; 0 otherwise.
size_t Word(std::string_view s, size_t pos, std::string_view word) {
  return pos <= s.size() && sdk::HasPrefixFoldASCII(s.substr(pos), word) ? word.size() : 0;
}

// The positions where a command name may begin once an optional "/\S*/" path is allowed at pos:
// pos itself, and the place after each further "/" of a path that starts at pos.
template <class F>
bool AfterPath(std::string_view s, size_t pos, F&& command) {
  if (command(pos)) return true;
  if (pos >= s.size() || s[pos] != '/') return false;
  for (size_t i = pos + 1; i < s.size() && !IsSpace(s[i]); ++i) {
    if (s[i] == '/' && command(i + 1)) return true;
  }
  return false;
}

bool Download(std::string_view s, size_t pos) {
  const auto command = [&](size_t at) {
    for (std::string_view tool : {"curl", "wget", "tftp"}) {
      const size_t n = Word(s, at, tool);
      if (n && (at + n == s.size() || s[at + n] == ' ' || s[at + n] == '\t')) return true;
    }
    return false;
  };
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
  if (AfterPath(s, pos, command)) return true;
  for (std::string_view prefix : {"sudo", "busybox"}) {
    size_t at = pos + Word(s, pos, prefix);
    if (at == pos || at >= s.size() || (s[at] != ' ' && s[at] != '\t')) continue;
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
    if (AfterPath(s, at, command)) return true;
  }
  return false;
}

bool Execution(std::string_view s, size_t pos) {
  const auto command = [&](size_t at) {
    struct Name {
      std::string_view word, optional;
    };
    static constexpr Name kNames[] = {{"sh", ""},   {"bash", ""},  {"ash", ""},   {"powershell", ".exe"},
                                      {"cmd", ".exe"}, {"python", "2"}, {"python", "3"}, {"perl", ""},
                                      {"mshta", ".exe"}};
    const auto ends = [&](size_t end) { return end == s.size() || IsSpace(s[end]); };
    for (const Name& name : kNames) {
      const size_t n = Word(s, at, name.word);
      if (!n) continue;
      if (ends(at + n)) return true;
      if (!name.optional.empty() && Word(s, at + n, name.optional) && ends(at + n + name.optional.size())) return true;
    }
    return false;
  };
  while (pos < s.size() && IsSpace(s[pos])) ++pos;
  return AfterPath(s, pos, command);
}

}  // namespace

Line ClassifyLine(std::string_view s) {
  bool execution = Execution(s, 0);
  if (Download(s, 0)) return Line::kDownload;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ';' || s[i] == '|' || s[i] == '&') {
      size_t at = i + 1;
      while (at < s.size() && IsSpace(s[at])) ++at;
      if (Download(s, at)) return Line::kDownload;
      execution = execution || Execution(s, at);
    } else if (s[i] == '`' || (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '(')) {
      if (Download(s, i + (s[i] == '`' ? 1 : 2))) return Line::kDownload;
    }
  }
  return execution ? Line::kExecution : Line::kText;
}

std::string KeysymText(uint32_t keysym) {
  std::string out;
  if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) {
    sdk::AppendRune(out, keysym);
  } else if (keysym >= 0x01000000 && keysym <= 0x0110FFFF) {
    const uint32_t cp = keysym - 0x01000000;
    if (cp >= 0x20 && !(cp >= 0x7F && cp < 0xA0) && !(cp >= 0xD800 && cp <= 0xDFFF)) sdk::AppendRune(out, cp);
  }
  return out;
}

void EraseLastCharacter(std::string& line) {
  if (line.empty()) return;
  size_t i = line.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) --i;
  line.erase(i);
}

}  // namespace vnc
