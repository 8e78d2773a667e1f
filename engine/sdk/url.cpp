#include "sdk/url.h"

#include <algorithm>

#include "sdk/encoding.h"

namespace sdk {

bool Unescape(std::string_view s, bool plus_is_space, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return false;
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return true;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

bool ParseQuery(std::string_view text, Query& out) {
  bool ok = true;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      ok = false;
      continue;
    }
    const size_t eq = pair.find('=');
    std::string key, value;
    if (!Unescape(pair.substr(0, eq), true, key) ||
        (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), true, value))) {
      ok = false;
      continue;
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return ok;
}

const std::string* QueryValue(const Query& query, std::string_view key) {
  for (const auto& [k, v] : query) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool ParseRequestTarget(std::string_view target, RequestTarget& out) {
  out = RequestTarget{};
  if (target == "*") {
    out.path.assign(1, '*');
    return true;
  }
  if (target.empty() || target[0] != '/') return false;
  if (std::any_of(target.begin(), target.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return false;
  }
  const size_t q = target.find('?');
  if (!Unescape(target.substr(0, q), false, out.path)) return false;
  if (q != std::string_view::npos) ParseQuery(target.substr(q + 1), out.query);
  return true;
}

}  // namespace sdk
