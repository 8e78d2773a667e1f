#include <algorithm>
#include <string_view>

#include "httpconfig/internal.h"
#include "utf8/utf8.h"

namespace httpconfig {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, const char* prefix, unsigned v, int digits) {
  out += prefix;
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 15];
}

}  // namespace

std::string QuoteGo(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const int32_t cp = utf8::Decode(s, i, len);
    if (cp < 0) {
      AppendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp < 0x20 || cp == 0x7F) {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: AppendHex(out, "\\x", static_cast<unsigned>(cp), 2);
      }
    } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      AppendHex(out, "\\u", static_cast<unsigned>(cp), 4);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

std::string_view PolicySeverity(std::string_view policy) {
  struct Rule {
    std::string_view id, severity;
  };
  static constexpr Rule kRules[] = {
      {"access.authentication", "medium"}, {"access.interaction", "medium"}, {"risk.download", "high"},
      {"risk.execution", "high"},          {"risk.exploit", "high"},         {"risk.disruption", "high"},
  };
  for (const Rule& r : kRules) {
    if (r.id == policy) return r.severity;
  }
  return {};
}

}  // namespace httpconfig
