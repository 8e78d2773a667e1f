#include "device/events.h"

#include <cstdint>
#include <cstring>

#include "sdk/encoding.h"
#include "sdk/event.h"
#include "sdk/text.h"

namespace decoys {
namespace {

constexpr size_t kEvidenceCut = 32750;

// Whether every byte is ASCII, eight at a time: evidence nearly always is, and then needs no
// decoding rune by rune.
bool IsASCII(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080u) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string CutEvidence(std::string_view evidence) {
  std::string out = IsASCII(evidence) ? std::string(evidence) : sdk::ToValidUTF8(evidence);
  if (out.size() <= kMaxEvidence) return out;
  size_t cut = kEvidenceCut;
  // Back up over continuation bytes to the start of the character that straddles the cut.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  out += " [truncated]";
  return out;
}

sdk::Event MakeEvent(std::string_view kind, std::string_view summary, std::string_view evidence,
                     std::string_view severity) {
  sdk::Event e;
  e.kind = kind;
  e.summary = summary;
  e.evidence = CutEvidence(evidence);
  e.severity = severity;
  return sdk::Classify(false, std::move(e));
}

sdk::Event RuleEvent(std::string_view detection, std::string_view kind, std::string_view summary,
                     std::string_view evidence) {
  return sdk::NewEvent(detection, kind, summary, CutEvidence(evidence));
}

sdk::Output LimitReply(int status, std::string_view reason) {
  sdk::Output out;
  out.data = sdk::Cat({"HTTP/1.1 ", std::to_string(status), " ", reason,
                       "\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n"
                       "X-Content-Type-Options: nosniff\r\n\r\n"});
  out.events.push_back(MakeEvent("protocol-error", "The web request exceeded a supported limit", reason, "low"));
  out.close = true;
  return out;
}

}  // namespace decoys
