#include "ftp/codec.h"

#include <array>
#include <optional>
#include <vector>

namespace ftp {
namespace {

using Address = std::array<uint8_t, 16>;

std::optional<uint32_t> ParseDecimal(std::string_view s, uint32_t max) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// Dotted IPv4 with four decimal parts of at most three digits and no leading zeros.
bool ParseIPv4(std::string_view s, uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    const size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return false;
    const std::string_view part = s.substr(0, dot);
    if (part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    const auto v = ParseDecimal(part, 255);
    if (!v) return false;
    out[i] = static_cast<uint8_t>(*v);
    s.remove_prefix(dot == s.size() ? dot : dot + 1);
  }
  return s.empty();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// IPv6 text: up to eight groups, one "::" and an IPv4 tail.
bool ParseIPv6(std::string_view s, Address& out) {
  std::vector<uint8_t> head, tail;
  std::vector<uint8_t>* cur = &head;
  bool gap = false;
  if (s.starts_with("::")) {
    gap = true;
    cur = &tail;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    const size_t colon = s.find(':');
    const std::string_view group = s.substr(0, colon);
    if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
      uint8_t v4[4];
      if (!ParseIPv4(group, v4)) return false;
      cur->insert(cur->end(), v4, v4 + 4);
      s = {};
      break;
    }
    if (group.empty() || group.size() > 4) return false;
    int v = 0;
    for (char c : group) {
      const int d = HexDigit(c);
      if (d < 0) return false;
      v = v * 16 + d;
    }
    cur->push_back(static_cast<uint8_t>(v >> 8));
    cur->push_back(static_cast<uint8_t>(v & 0xFF));
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
    if (s.starts_with(":")) {
      if (gap) return false;
      gap = true;
      cur = &tail;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return false;
    }
  }
  const size_t n = head.size() + tail.size();
  if (gap ? n > 14 : n != 16) return false;
  out.fill(0);
  std::copy(head.begin(), head.end(), out.begin());
  std::copy(tail.begin(), tail.end(), out.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return true;
}

struct HostPort {
  Address ip{};
  bool v4 = false;
  uint32_t port = 0;
};

// "host:port" as the host joins them ("[v6]:port" for IPv6). An IPv4-mapped IPv6 address counts
// as IPv4.
std::optional<HostPort> ParseHostPort(std::string_view s) {
  std::string_view host, port;
  if (s.starts_with("[")) {
    const size_t close = s.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    const size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  HostPort hp;
  const auto p = ParseDecimal(port, 65535);
  if (!p) return std::nullopt;
  hp.port = *p;
  if (ParseIPv4(host, hp.ip.data() + 12)) {
    hp.v4 = true;
    return hp;
  }
  if (!ParseIPv6(host, hp.ip)) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  hp.v4 = std::equal(kMapped, kMapped + 12, hp.ip.begin());
  return hp;
}

}  // namespace

std::string PassiveReply(std::string_view address, bool epsv) {
  const auto hp = ParseHostPort(address);
  if (!hp || hp->port < 1024) return "425 Data connection unavailable";
  if (epsv) return "229 Entering Extended Passive Mode (|||" + std::to_string(hp->port) + "|)";
  if (!hp->v4) return "522 Use EPSV for IPv6";
  std::string out = "227 Entering Passive Mode (";
  for (int i = 12; i < 16; ++i) out += std::to_string(hp->ip[i]) + ",";
  out += std::to_string(hp->port >> 8) + "," + std::to_string(hp->port & 0xFF) + ")";
  return out;
}

std::string ListLine(std::string_view name, size_t size) {
  std::string out = "-rw-r--r-- 1 admin users ";
  out += std::to_string(size);
  out += " Jan 01 00:00 ";
  out += name;
  out += "\r\n";
  return out;
}

}  // namespace ftp
