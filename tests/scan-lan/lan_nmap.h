// nmap as the reference scanner on the simulated LAN: a connect scan of given ports with the
// banner and certificate scripts, read back from its XML report. For tests and benchmarks.
#pragma once

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "base/strings.h"

namespace lantest {

struct NmapPort {
  std::string banner;      // the banner script's output, escapes as nmap writes them
  std::string commonName;  // the certificate subject's commonName
  std::string organization;
};

struct NmapHost {
  std::map<int, NmapPort> open;
};

// XML entities as nmap writes them.
inline std::string Unescape(std::string s) {
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&#xa;", "\n"}, {"&#xd;", "\r"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    for (size_t pos; (pos = s.find(from)) != std::string::npos;) s.replace(pos, std::string(from).size(), to);
  }
  return s;
}

// Parses the hosts that nmap reports up, with their open ports.
inline std::map<std::string, NmapHost> ParseNmapXML(const std::string& xml) {
  std::map<std::string, NmapHost> hosts;
  static const std::regex host(R"re(<host[ >][\s\S]*?</host>)re");
  static const std::regex addr(R"re(<address addr="([^"]+)" addrtype="ipv4")re");
  static const std::regex port(R"re(<port protocol="tcp" portid="(\d+)"><state state="open"[\s\S]*?</port>)re");
  static const std::regex banner(R"re(<script id="banner" output="([^"]*)")re");
  static const std::regex subject(R"re(<table key="subject">([\s\S]*?)</table>)re");
  static const std::regex cn(R"re(<elem key="commonName">([^<]*)</elem>)re");
  static const std::regex org(R"re(<elem key="organizationName">([^<]*)</elem>)re");
  for (std::sregex_iterator h(xml.begin(), xml.end(), host), end; h != end; ++h) {
    const std::string text = h->str();
    if (text.find("<status state=\"up\"") == std::string::npos) continue;
    std::smatch m;
    if (!std::regex_search(text, m, addr)) continue;
    NmapHost& out = hosts[m[1]];
    for (std::sregex_iterator p(text.begin(), text.end(), port); p != end; ++p) {
      const std::string ptext = p->str();
      NmapPort np;
      std::smatch b, s, c, o;
      if (std::regex_search(ptext, b, banner)) np.banner = Unescape(b[1]);
      if (std::regex_search(ptext, s, subject)) {
        const std::string st = s[1];
        if (std::regex_search(st, c, cn)) np.commonName = Unescape(c[1]);
        if (std::regex_search(st, o, org)) np.organization = Unescape(o[1]);
      }
      out.open[std::stoi((*p)[1])] = np;
    }
  }
  return hosts;
}

// The printable ASCII of a banner, without nmap's \xNN escapes, trimmed.
inline std::string Printable(std::string s, bool nmapEscapes) {
  if (nmapEscapes) s = std::regex_replace(s, std::regex(R"(\\x[0-9A-Fa-f]{2})"), "");
  std::string out;
  for (char c : s) {
    if (c >= 32 && c <= 126) out += c;
  }
  return std::string(base::TrimSpace(out));
}

inline std::string Join(const std::vector<int>& ports) {
  std::vector<std::string> parts;
  for (int p : ports) parts.push_back(std::to_string(p));
  return base::Join(parts, ",");
}

}  // namespace lantest
