#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "httpserver/httpserver.h"

namespace httpserver {

void Router::Handle(std::string_view pattern, Handler handler) {
  Route r;
  r.handler = std::move(handler);
  const size_t space = pattern.find(' ');
  if (space != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, space));
    pattern.remove_prefix(space + 1);
  }
  std::string_view path = pattern.substr(1);
  if (path.empty() || path.back() == '/') {
    r.subtree = true;
    if (!path.empty()) path.remove_suffix(1);
  }
  if (!path.empty()) {
    for (const std::string& part : base::Split(path, '/')) {
      Segment s{Segment::kLiteral, part};
      if (part.size() > 2 && part.front() == '{' && part.back() == '}') {
        std::string name = part.substr(1, part.size() - 2);
        if (name.ends_with("...")) {
          s = {Segment::kRest, name.substr(0, name.size() - 3)};
        } else {
          s = {Segment::kParam, name};
        }
      }
      r.segments.push_back(std::move(s));
    }
  }
  routes_.push_back(std::move(r));
}

bool Router::Match(const Route& r, const std::vector<std::string>& parts, bool trailing_slash,
                   std::map<std::string, std::string, std::less<>>* values) const {
  size_t i = 0;
  for (; i < r.segments.size(); ++i) {
    const Segment& s = r.segments[i];
    if (s.kind == Segment::kRest) {
      std::string rest;
      for (size_t j = i; j < parts.size(); ++j) {
        if (j > i) rest += '/';
        rest += parts[j];
      }
      if (trailing_slash) rest += '/';
      if (values) (*values)[s.text] = rest;
      return true;
    }
    if (i >= parts.size()) return false;
    if (s.kind == Segment::kLiteral && s.text != parts[i]) return false;
    if (s.kind == Segment::kParam) {
      if (parts[i].empty()) return false;
      if (values) (*values)[s.text] = parts[i];
    }
  }
  if (r.subtree) return i < parts.size() || trailing_slash || r.segments.empty();
  return i == parts.size() && !trailing_slash;
}

// Negative when a is more specific than b: literal segments beat parameters, which beat the
// rest of a path; an exact pattern beats a subtree; a longer pattern beats a shorter one.
int Router::Compare(const Route& a, const Route& b) {
  const size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.segments[i].kind != b.segments[i].kind) return a.segments[i].kind < b.segments[i].kind ? -1 : 1;
  }
  if (a.subtree != b.subtree) return a.subtree ? 1 : -1;
  if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size() ? -1 : 1;
  if (a.method.empty() != b.method.empty()) return a.method.empty() ? 1 : -1;
  return 0;
}

asio::awaitable<void> Router::operator()(Request& req, Response& res) const {
  std::string_view path = std::string_view(req.path).substr(1);
  const bool trailing_slash = !path.empty() && path.back() == '/';
  if (trailing_slash) path.remove_suffix(1);
  std::vector<std::string> parts;
  if (!path.empty()) parts = base::Split(path, '/');

  const Route* best = nullptr;
  std::vector<std::string> allowed;
  for (const Route& r : routes_) {
    if (!Match(r, parts, trailing_slash, nullptr)) continue;
    const bool method_ok = r.method.empty() || r.method == req.method || (r.method == "GET" && req.method == "HEAD");
    if (!method_ok) {
      allowed.push_back(r.method);
      continue;
    }
    if (!best || Compare(r, *best) < 0) best = &r;
  }
  if (!best) {
    if (!allowed.empty()) {
      std::sort(allowed.begin(), allowed.end());
      allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
      std::string allow;
      for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
      res.SetStatus(405);
      res.SetHeader("Allow", allow);
      co_return;
    }
    res.SetStatus(404);
    res.SetHeader("Content-Type", "text/plain; charset=utf-8");
    res.Write("404 page not found\n");
    co_return;
  }
  Match(*best, parts, trailing_slash, &req.path_values);
  co_await best->handler(req, res);
}

}  // namespace httpserver
