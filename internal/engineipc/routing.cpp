#include "engineipc/routing.h"

#include <set>

#include "base/strings.h"

namespace engineipc {

bool IsLowerName(std::string_view s) {
  if (s.empty() || s.size() > 64 || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

base::Status ValidateRouting(const Routing& r) {
  if (r.schemaVersion != 1 || !IsLowerName(r.group) || r.group.size() > 32) {
    return base::Fail(
        "shared-port routing requires schemaVersion 1 and a group name of 1–32 lowercase letters, digits or "
        "hyphens");
  }
  if (r.mode != kRoutingHTTP && r.mode != kRoutingPrefix) return base::Fail("shared-port mode must be http or prefix");
  if (r.paths.size() > 8 || r.prefixes.size() > 8) {
    return base::Fail("shared-port routes allow at most eight paths or prefixes");
  }
  if (r.fallback) {
    if (!r.paths.empty() || !r.prefixes.empty()) return base::Fail("a fallback route cannot also declare matching rules");
    return {};
  }
  if (r.mode == kRoutingHTTP) {
    if (r.paths.empty() || !r.prefixes.empty()) return base::Fail("HTTP routing requires paths and no byte prefixes");
    for (const std::string& p : r.paths) {
      if (p.empty() || p.size() > 256 || p[0] != '/' || p.find_first_of("%?#\\") != std::string::npos) {
        return base::Fail("HTTP routing paths must be absolute, unescaped paths of at most 256 bytes");
      }
      for (unsigned char c : p) {
        if (c < 0x21 || c > 0x7E) return base::Fail("HTTP routing paths must use printable ASCII without spaces");
      }
    }
    return {};
  }
  if (r.prefixes.empty() || !r.paths.empty()) {
    return base::Fail("prefix routing requires hexadecimal byte prefixes and no paths");
  }
  for (const std::string& p : r.prefixes) {
    if (p.empty() || p.size() > 128) return base::Fail("routing prefixes must contain 1–64 bytes");
    std::string bytes;
    if (!base::HexDecode(p, bytes)) return base::Fail("routing prefixes must be hexadecimal");
  }
  return {};
}

base::Status ValidateRoutes(const std::vector<Route>& routes) {
  if (routes.empty() || routes.size() > 4) return base::Fail("a shared listener supports 1–4 decoys");
  std::set<std::string> ids, rules;
  bool fallback = false;
  for (const Route& route : routes) {
    if (!IsLowerName(route.id) || !ids.insert(route.id).second) {
      return base::Fail("invalid or duplicate shared decoy identity");
    }
    VS_TRY(ValidateRouting(route.match));
    if (route.match.group != routes[0].match.group || route.match.mode != routes[0].match.mode) {
      return base::Fail("shared decoys must use the same group and routing mode");
    }
    if (route.match.fallback) {
      if (fallback) return base::Fail("only one fallback decoy is allowed on a shared listener");
      fallback = true;
    }
    const bool http = route.match.mode == kRoutingHTTP;
    for (const std::string& rule : http ? route.match.paths : route.match.prefixes) {
      if (!rules.insert(http ? rule : base::ToLower(rule)).second) {
        return base::Fail("shared decoys have an ambiguous or repeated matching rule");
      }
    }
  }
  return {};
}

}  // namespace engineipc
