#include "explore/plan.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"

namespace explore {
namespace {

constexpr std::array<int, 75> kCommon = {
    21,   22,   23,   25,   53,   80,   81,   88,   110,  111,  135,  139,  143,  389,   443,
    445,  465,  515,  548,  554,  587,  631,  636,  873,  902,  993,  995,  1080, 1433,  1521,
    1723, 1883, 2049, 2375, 2376, 3000, 3306, 3389, 3689, 5000, 5001, 5357, 5432, 5555,  5800,
    5900, 5985, 5986, 6000, 6379, 7000, 7001, 8000, 8008, 8009, 8080, 8081, 8088, 8096,  8123,
    8200, 8443, 8554, 8834, 8883, 8888, 9000, 9001, 9090, 9100, 9200, 9418, 10000, 11211, 32400};

constexpr int kHostBits = 10;  // at most 1024 addresses
constexpr size_t kTargetLimit = 100;
constexpr size_t kCustomLimit = 4096;

// A decimal integer of at most five digits.
std::optional<int> Decimal(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The i-th address of a masked prefix.
base::IPAddr Nth(const base::IPPrefix& range, uint64_t i) {
  std::array<uint8_t, 16> b{};
  const size_t n = range.Addr().size();
  std::copy_n(range.Addr().data(), n, b.begin());
  for (size_t k = n; k-- > 0 && i > 0;) {
    const uint64_t sum = b[k] + (i & 0xff);
    b[k] = static_cast<uint8_t>(sum);
    i = (i >> 8) + (sum >> 8);
  }
  return *base::IPAddr::FromBytes(b.data(), n);
}

struct Target {
  base::IPPrefix range;
  bool single = false;
};

base::Result<Target> ReadTarget(std::string_view text) {
  const size_t zone = text.find('%');
  if (zone != std::string_view::npos && text.find('/') == std::string_view::npos &&
      base::IPAddr::Parse(text.substr(0, zone))) {
    return base::Fail("use an unscoped IPv4 or IPv6 address");
  }
  if (auto addr = base::IPAddr::Parse(text)) {
    if (addr->Is4In6()) return base::Fail("use an unscoped IPv4 or IPv6 address");
    return Target{base::IPPrefix(*addr, addr->BitLen()), true};
  }
  auto prefix = base::IPPrefix::Parse(text);
  if (!prefix || prefix->Addr().Is4In6()) {
    return base::Fail("enter a literal IP address or CIDR, such as 192.168.1.0/24");
  }
  return Target{prefix->Masked(), false};
}

base::Status CheckMode(const Request& r) {
  if (r.mode != "discovery" && r.mode != "ports") return base::Fail("choose discovery or port scan");
  return {};
}

// Ports mode: the port list; discovery mode: the request loses its port and banner choices.
base::Result<std::vector<int>> ResolvePorts(Request& r) {
  if (r.mode == "ports") return ParsePorts(r.portSet, r.ports);
  r.portSet.clear();
  r.ports.clear();
  r.banners = false;
  return std::vector<int>{};
}

base::Result<Plan> PrepareOne(Request r, const ScanScope& scope) {
  r.target = std::string(base::TrimSpace(r.target));
  if (r.target.size() > kTargetLimit) return base::Fail("enter an IP address or CIDR");
  VS_TRY(CheckMode(r));
  if (r.timeoutMs == 0) r.timeoutMs = 800;
  if (r.timeoutMs < 250 || r.timeoutMs > 3000) return base::Fail("timeout must be 250\u20133000 ms");
  auto target = ReadTarget(r.target);
  if (!target) return std::unexpected(target.error());
  const base::IPPrefix& range = target->range;
  const int hostBits = range.Addr().BitLen() - range.Bits();
  if (hostBits > kHostBits) {
    return base::Failf("scan at most {} addresses at a time; choose a smaller CIDR", kMaxHosts);
  }

  const auto bind = base::IPAddr::Parse(scope.bindAddress);
  if (!bind) return base::Fail("select a home network in Settings");
  const auto home = base::IPPrefix::Parse(scope.homeCIDR);
  std::vector<base::IPPrefix> approved;
  for (const auto& a : scope.approvedRanges) {
    if (auto p = base::IPPrefix::Parse(a)) approved.push_back(*p);
  }
  std::set<base::IPAddr> own;
  for (const auto& a : scope.ownAddresses) {
    if (auto p = base::IPAddr::Parse(a)) own.insert(*p);
  }

  Plan plan;
  plan.source = scope.bindAddress;
  const uint64_t count = uint64_t{1} << hostBits;
  for (uint64_t i = 0; i < count; ++i) {
    const base::IPAddr a = Nth(range, i);
    if (!a.IsPrivate() && !a.IsLoopback()) return base::Fail("Explore scans private home-network addresses only");
    if (a.IsLoopback()) {
      if (!target->single) return base::Fail("use a single address for a local computer scan");
      plan.source = a.Is4() ? "127.0.0.1" : "::1";
      continue;
    }
    if (a.Is4() != bind->Is4() || !home || !home->Contains(a)) {
      return base::Failf("target must be on the selected home network ({})", scope.homeCIDR);
    }
    if (std::none_of(approved.begin(), approved.end(), [&](const auto& p) { return p.Contains(a); })) {
      return base::Fail("target is outside your approved network ranges");
    }
  }
  for (uint64_t i = 0; i < count; ++i) {
    const base::IPAddr a = Nth(range, i);
    const bool edge = !target->single && a.Is4() && count >= 4 && (i == 0 || i == count - 1);
    const bool skipOwn = !target->single && !r.includeLocalDecoys && own.contains(a);
    if (edge || skipOwn) {
      ++plan.skippedHosts;
      continue;
    }
    plan.hosts.push_back(a);
  }
  if (plan.hosts.empty()) return base::Fail("this range has no other device addresses; use a specific IP");
  r.target = target->single ? range.Addr().String() : range.String();
  auto ports = ResolvePorts(r);
  if (!ports) return std::unexpected(ports.error());
  plan.ports = std::move(*ports);
  plan.total = static_cast<int64_t>(plan.hosts.size()) * (r.mode == "ports" ? static_cast<int64_t>(plan.ports.size()) : 1);
  if (plan.total > kMaxProbes) {
    return base::Failf("this scan exceeds {} probes; use fewer ports or a smaller network", kMaxProbes);
  }
  plan.request = std::move(r);
  return plan;
}

bool LiteralAddress(std::string_view s) {
  const size_t zone = s.find('%');
  return base::IPAddr::Parse(zone == std::string_view::npos ? s : s.substr(0, zone)).has_value();
}

}  // namespace

std::span<const int> CommonPorts() { return kCommon; }

base::Result<std::vector<int>> ParsePorts(std::string_view portSet, std::string_view custom) {
  if (portSet == "all") {
    std::vector<int> all(65535);
    for (int i = 0; i < 65535; ++i) all[i] = i + 1;
    return all;
  }
  if (portSet == "common") return std::vector<int>(kCommon.begin(), kCommon.end());
  if (portSet == "top250") return std::vector<int>(TopPorts().begin(), TopPorts().begin() + 250);
  if (portSet == "top1000") return std::vector<int>(TopPorts().begin(), TopPorts().end());
  if (portSet != "custom") return base::Fail("choose home, top 250, top 1000, all or custom ports");
  if (custom.empty() || custom.size() > kCustomLimit) return base::Fail("enter ports such as 22,80,443,8000-8100");
  std::set<int> ports;
  for (const std::string& raw : base::Split(custom, ',')) {
    const std::vector<std::string> parts = base::Split(base::TrimSpace(raw), '-');
    if (parts.size() > 2) return base::Fail("invalid port range");
    const auto first = Decimal(base::TrimSpace(parts[0]));
    if (!first || *first < 1 || *first > 65535) return base::Fail("ports must be between 1 and 65535");
    int last = *first;
    if (parts.size() == 2) {
      const auto end = Decimal(base::TrimSpace(parts[1]));
      if (!end || *end < *first || *end > 65535) return base::Fail("invalid port range");
      last = *end;
    }
    for (int p = *first; p <= last; ++p) ports.insert(p);
  }
  return std::vector<int>(ports.begin(), ports.end());
}

base::Result<Plan> Prepare(Request r, const ScanScope& scope) {
  if (r.targets.empty()) return PrepareOne(std::move(r), scope);
  if (!r.target.empty() || r.targets.size() > static_cast<size_t>(kMaxHosts)) {
    return base::Failf("choose up to {} specific device addresses", kMaxHosts);
  }
  VS_TRY(CheckMode(r));
  auto ports = ResolvePorts(r);
  if (!ports) return std::unexpected(ports.error());
  Plan plan;
  plan.ports = std::move(*ports);
  // Each entry is checked as a request of its own, which carries no list.
  std::vector<std::string> targets = std::move(r.targets);
  r.targets.clear();
  for (const std::string& entry : targets) {
    if (!LiteralAddress(entry)) return base::Fail("device lists accept literal addresses only");
    Request one = r;
    one.target = entry;
    one.mode = "discovery";
    auto sub = PrepareOne(std::move(one), scope);
    if (!sub) return std::unexpected(sub.error());
    if (!plan.hosts.empty() && sub->source != plan.source) {
      return base::Fail("use one address family and interface per refresh");
    }
    plan.source = sub->source;
    const base::IPAddr& host = sub->hosts.front();
    if (std::find(plan.hosts.begin(), plan.hosts.end(), host) == plan.hosts.end()) plan.hosts.push_back(host);
  }
  if (r.timeoutMs == 0) r.timeoutMs = 800;
  plan.total = static_cast<int64_t>(plan.hosts.size()) * (r.mode == "ports" ? static_cast<int64_t>(plan.ports.size()) : 1);
  if (plan.total > kMaxProbes) return base::Fail("too many probes; select fewer devices or ports");
  r.targets = std::move(targets);
  plan.request = std::move(r);
  return plan;
}

std::vector<PortPreset> PortPresets() {
  return {
      {"common", "Home & IoT \u00b7 75", static_cast<int64_t>(kCommon.size()),
       "Home services, cameras, media and smart devices."},
      {"top250", "Top 250", 250, "Frequently open TCP ports from the Nmap-compatible list."},
      {"top1000", "Top 1,000", 1000, "Broader TCP coverage from the Nmap-compatible list."},
      {"all", "All \u00b7 65,535", 65535, "Every TCP port; best for individual devices."},
      {"custom", "Custom", 0, "Choose specific ports or ranges."},
  };
}

}  // namespace explore
