#include "moduleworker/routing_front.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"

namespace moduleworker {
namespace {

using engineipc::Route;

constexpr size_t kSelectionBuffer = 4096;
constexpr auto kSelectionTime = std::chrono::seconds(2);
constexpr auto kAdmissionTime = std::chrono::seconds(6);
constexpr size_t kMaxRequestLine = 2048;
constexpr size_t kMaxMethod = 32;

// No line feed, and a carriage return only as the very last byte: a request line that may still
// be growing.
bool OpenLine(std::string_view b) {
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i] == '\n' || (b[i] == '\r' && i + 1 != b.size())) return false;
  }
  return true;
}

int FallbackIndex(const std::vector<Route>& joined) {
  for (size_t i = 0; i < joined.size(); ++i) {
    if (joined[i].match.fallback) return static_cast<int>(i);
  }
  return -1;
}

bool TokenChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// The decoded path of an origin-form request target ("*" for OPTIONS *), or false.
bool OriginPath(std::string_view method, std::string_view target, std::string& path) {
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  if (target == "*") {
    path.assign(1, '*');
    return method == "OPTIONS";
  }
  if (!target.starts_with("/") || target.starts_with("//")) return false;
  const std::string_view raw = target.substr(0, target.find('?'));
  path.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      path.push_back(raw[i]);
      continue;
    }
    std::string byte;
    if (i + 2 >= raw.size() || !base::HexDecode(raw.substr(i + 1, 2), byte)) return false;
    path += byte;
    i += 2;
  }
  return path.find_first_of(std::string_view("\0\r\n\\", 4)) == std::string::npos;
}

base::Result<RouteMatch> MatchHTTP(const std::vector<Route>& joined, std::string_view bytes, bool ended) {
  const int fallback = FallbackIndex(joined);
  const size_t eol = bytes.find("\r\n");
  if (eol == std::string_view::npos) {
    if (bytes.size() <= kMaxRequestLine + 1 && !ended && OpenLine(bytes)) return RouteMatch{-1, false};
    return base::Fail("invalid or incomplete HTTP request line");
  }
  if (eol > kMaxRequestLine) return base::Fail("HTTP request line exceeds routing limit");
  const std::vector<std::string> parts = base::Split(bytes.substr(0, eol), ' ');
  if (parts.size() != 3 || parts[0].empty() || parts[0].size() > kMaxMethod ||
      (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0")) {
    return base::Fail("invalid HTTP request line");
  }
  for (unsigned char c : parts[0]) {
    if (!TokenChar(c)) return base::Fail("invalid HTTP method");
  }
  std::string path;
  if (!OriginPath(parts[0], parts[1], path)) {
    return base::Fail("shared HTTP routing requires a valid origin-form target");
  }
  int answer = -1;
  int64_t best = -1;
  for (size_t i = 0; i < joined.size(); ++i) {
    for (const std::string& rule : joined[i].match.paths) {
      int64_t score;
      bool matched;
      if (rule.ends_with("/")) {
        matched = path == std::string_view(rule).substr(0, rule.size() - 1) || path.starts_with(rule);
        score = 2 * (static_cast<int64_t>(rule.size()) - 1);
      } else {
        matched = path == rule;
        score = 2 * static_cast<int64_t>(rule.size()) + 1;
      }
      if (!matched) continue;
      if (score > best) {
        best = score;
        answer = static_cast<int>(i);
      } else if (score == best && answer != static_cast<int>(i)) {
        return base::Fail("ambiguous HTTP decoy route");
      }
    }
  }
  return RouteMatch{answer >= 0 ? answer : fallback, true};
}

base::Result<RouteMatch> MatchPrefix(const std::vector<Route>& joined, std::string_view bytes, bool ended) {
  int answer = FallbackIndex(joined);
  size_t best = 0;
  bool longer_possible = false;
  for (size_t i = 0; i < joined.size(); ++i) {
    for (const std::string& hex : joined[i].match.prefixes) {
      std::string rule;
      if (!base::HexDecode(hex, rule)) return base::Fail("routing prefixes must be hexadecimal");
      if (bytes.size() < rule.size()) {
        if (std::string_view(rule).starts_with(bytes)) longer_possible = true;
        continue;
      }
      if (!bytes.starts_with(rule)) continue;
      if (rule.size() > best) {
        best = rule.size();
        answer = static_cast<int>(i);
      } else if (rule.size() == best && answer != static_cast<int>(i)) {
        return base::Fail("ambiguous byte-prefix decoy route");
      }
    }
  }
  return RouteMatch{answer, !longer_possible || ended};
}

// The enabled route with the smallest id in byte order.
size_t SmallestID(const std::vector<Route>& routes) {
  size_t best = 0;
  for (size_t i = 1; i < routes.size(); ++i) {
    if (routes[i].id < routes[best].id) best = i;
  }
  return best;
}

}  // namespace

base::Result<size_t> BufferedRouteConn::Read(char* p, size_t n) {
  if (pending_.empty()) return conn_.Read(p, n);
  const size_t k = std::min(n, pending_.size());
  std::memcpy(p, pending_.data(), k);
  pending_.erase(0, k);
  return k;
}

base::Result<RouteMatch> MatchRoute(const std::vector<Route>& joined, std::string_view bytes, bool ended) {
  if (joined.empty()) return base::Fail("no shared routes");
  if (joined[0].match.mode == engineipc::kRoutingHTTP) return MatchHTTP(joined, bytes, ended);
  return MatchPrefix(joined, bytes, ended);
}

std::expected<RouteSelection, SessionFailure> SelectRoute(Conn& conn, const std::vector<Route>& routes,
                                                          const std::vector<Route>& blocked) {
  std::vector<Route> joined = routes;
  joined.insert(joined.end(), blocked.begin(), blocked.end());
  if (auto v = engineipc::ValidateRoutes(joined); !v) return Failed(v.error());
  const bool prefix = joined[0].match.mode == engineipc::kRoutingPrefix;

  conn.SetReadDeadline(Clock::now() + kSelectionTime);
  struct ClearDeadline {
    Conn& c;
    ~ClearDeadline() { c.SetReadDeadline(Clock::time_point::max()); }
  } clear{conn};

  std::string buf;
  char chunk[kSelectionBuffer];
  while (buf.size() < kSelectionBuffer) {
    auto r = conn.Read(chunk, kSelectionBuffer - buf.size());
    const bool ended = !r && engineipc::IsEndOfInput(r.error());
    if (r) {
      if (*r == 0) return Failed(base::Error("shared-port request made no progress"));
      buf.append(chunk, *r);
    }
    const int64_t received = static_cast<int64_t>(buf.size());
    if (!buf.empty()) {
      auto m = MatchRoute(joined, buf, ended);
      if (!m) {
        const bool incomplete = ended && buf.size() < kMaxRequestLine + 2 && OpenLine(buf);
        return RoutingEnd(incomplete ? engineipc::kEndIncomplete : engineipc::kEndMalformed, received);
      }
      if (m->decided) {
        int index = m->index;
        if (index < 0) {
          if (prefix) return RoutingEnd(engineipc::kEndUnmatched, received);
          index = static_cast<int>(SmallestID(routes));
        }
        if (static_cast<size_t>(index) >= routes.size()) return RoutingEnd(engineipc::kEndDisabled, received);
        return RouteSelection{static_cast<size_t>(index), std::make_unique<BufferedRouteConn>(conn, std::move(buf))};
      }
    }
    if (!r) {
      if (!ended && !IsTimeout(r.error())) {
        return Failed(base::Error("shared-port transport read failed: " + r.error().Message()));
      }
      if (!buf.empty()) return RoutingEnd(engineipc::kEndIncomplete, received);
      const int fallback = FallbackIndex(routes);
      if (!ended && prefix && fallback >= 0) {
        return RouteSelection{static_cast<size_t>(fallback), std::make_unique<BufferedRouteConn>(conn, "")};
      }
      return RoutingEnd(engineipc::kEndIdle, 0);
    }
  }
  return RoutingEnd(engineipc::kEndMalformed, static_cast<int64_t>(kSelectionBuffer));
}

base::Result<engineipc::Request> RouteAdmission(StreamConn& stream, size_t chosen) {
  auto admit = stream.WaitAdmit(Clock::now() + kAdmissionTime);
  if (!admit) return std::unexpected(admit.error());
  if (!*admit) return base::Fail("shared decoy admission timed out");
  if (static_cast<size_t>((*admit)->route) != chosen) return base::Fail("shared decoy admission mismatch");
  return std::move(**admit);
}

}  // namespace moduleworker
