// Keyboard input of the screen-sharing decoy: keysyms turned into the typed line, and submitted
// lines rated as download or execution commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vnc {

enum class Line { kText, kDownload, kExecution };

// The rating of a submitted line, matching (case-insensitively)
//   download:  (^|[;|&]\s*|\$\(|`)[ \t]*(?:(?:sudo|busybox)[ \t]+)?(?:/\S*/)?(?:curl|wget|tftp)(?:[ \t]|$)
//   execution: (^|[;|&]\s*)\s*(?:/\S*/)?(?:sh|bash|ash|powershell(?:\.exe)?|cmd(?:\.exe)?|python[23]?|perl|mshta(?:\.exe)?)(?:\s|$)
// the download pattern first.
Line ClassifyLine(std::string_view line);

// The UTF-8 text a printable keysym types (Latin-1 0x20-0x7E and 0xA0-0xFF, Unicode keysyms
// 0x01000000 plus a code point), or "" for any other keysym.
std::string KeysymText(uint32_t keysym);

// line without its last character (a whole UTF-8 sequence).
void EraseLastCharacter(std::string& line);

}  // namespace vnc
