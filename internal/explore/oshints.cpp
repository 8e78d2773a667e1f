#include <algorithm>
#include <memory>
#include <set>

#include <re2/re2.h>

#include "base/strings.h"
#include "explore/prober.h"

namespace explore {
namespace {

struct Token {
  std::unique_ptr<re2::RE2> pattern;
  const char* family;
  const char* name;
  const char* signal;
};

const std::vector<Token>& Tokens() {
  static const std::vector<Token> tokens = [] {
    const struct {
      const char *pattern, *family, *name, *signal;
    } table[] = {
        {R"((?i)\b(?:OpenSSH_for_Windows(?:_[0-9][0-9a-z.]*)?|Microsoft-IIS|Microsoft-HTTPAPI|Windows(?: NT)?|Win32|Win64)\b)",
         "windows", "Windows", "Windows platform token"},
        {R"((?i)\bUbuntu\b)", "linux", "Ubuntu", "Ubuntu platform token"},
        {R"((?i)\bDebian\b)", "linux", "Debian", "Debian platform token"},
        {R"((?i)\bOpenWrt\b)", "linux", "OpenWrt", "OpenWrt platform token"},
        {R"((?i)\bAndroid\b)", "linux", "Android", "Android platform token"},
        {R"((?i)\bLinux\b)", "linux", "Linux", "Linux platform token"},
        {R"((?i)\b(?:macOS|Mac OS X)\b)", "darwin", "macOS", "macOS platform token"},
        {R"((?i)\bDarwin\b)", "darwin", "Darwin", "Darwin platform token (Apple OS family)"},
        {R"((?i)\bFreeBSD\b)", "freebsd", "FreeBSD", "FreeBSD platform token"},
        {R"((?i)\bOpenBSD\b)", "openbsd", "OpenBSD", "OpenBSD platform token"},
        {R"((?i)\bNetBSD\b)", "netbsd", "NetBSD", "NetBSD platform token"},
    };
    std::vector<Token> out;
    for (const auto& t : table) out.push_back({std::make_unique<re2::RE2>(t.pattern), t.family, t.name, t.signal});
    return out;
  }();
  return tokens;
}

constexpr size_t kEvidence = 16;

}  // namespace

std::vector<OSHint> BannerOSHints(base::Time observedAt, const Result& result) {
  if (result.localDecoy || result.port < 1 || result.port > 65535 || observedAt.IsZero()) return {};
  std::string text = result.banner.substr(0, std::min<size_t>(result.banner.size(), 2048));
  for (size_t pos; (pos = text.find("\r\n")) != std::string::npos;) text.replace(pos, 2, "\n");
  const std::vector<std::string> lines = base::Split(text, '\n');
  std::string match, source;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.starts_with("SSH-2.0-") || line.starts_with("SSH-1.99-")) {
      if (i != 0) return {};
      match = line;
      source = "ssh-banner";
      break;
    }
    if (line.starts_with("HTTP/1.") || line.starts_with("HTTP/2 ")) {
      const bool tlsHead = result.service == "HTTPS" && result.confirmed && result.banner.starts_with("TLS ");
      if (i != 0 && !tlsHead) return {};
      for (size_t j = i + 1; j < lines.size() && !lines[j].empty(); ++j) {
        const size_t colon = lines[j].find(':');
        if (colon == std::string::npos || base::ToLower(lines[j].substr(0, colon)) != "server") continue;
        match += " " + std::string(base::TrimSpace(std::string_view(lines[j]).substr(colon + 1)));
      }
      source = "http-server";
      break;
    }
  }
  if (match.empty()) return {};
  std::vector<OSHint> hints;
  for (const Token& t : Tokens()) {
    if (re2::RE2::PartialMatch(match, *t.pattern)) {
      hints.push_back({t.family, t.name, source, t.signal, result.port, observedAt});
    }
  }
  return hints;
}

std::optional<OSFingerprint> SummarizeOSHints(std::vector<OSHint> hints) {
  if (hints.empty()) return std::nullopt;
  std::stable_sort(hints.begin(), hints.end(), [](const OSHint& a, const OSHint& b) {
    if (a.observedAt != b.observedAt) return a.observedAt > b.observedAt;
    if (a.port != b.port) return a.port < b.port;
    return a.name < b.name;
  });
  OSFingerprint fp;
  fp.confidence = "low";
  fp.observedAt = hints.front().observedAt;
  fp.evidenceCount = static_cast<int64_t>(hints.size());
  std::set<std::string> families, names, sources;
  for (const OSHint& h : hints) {
    families.insert(h.family);
    names.insert(h.name);
    sources.insert(h.source);
  }
  if (names.size() >= 2) {
    if (names.contains("Ubuntu") || names.contains("Debian") || names.contains("OpenWrt") || names.contains("Android")) {
      names.erase("Linux");
    }
    if (names.contains("macOS")) names.erase("Darwin");
  }
  if (families.size() >= 2 || names.size() >= 2) {
    fp.conflicting = true;
    fp.name = "Conflicting hints";
  } else {
    fp.family = *families.begin();
    fp.name = *names.begin();
    if (sources.size() == 2) fp.confidence = "moderate";
  }
  std::set<std::string> named;
  for (const OSHint& h : hints) {
    if (named.insert(h.name).second) fp.evidence.push_back(h);
  }
  for (const OSHint& h : hints) {
    if (fp.evidence.size() >= kEvidence) break;
    if (std::find(fp.evidence.begin(), fp.evidence.end(), h) == fp.evidence.end()) fp.evidence.push_back(h);
  }
  return fp;
}

}  // namespace explore
