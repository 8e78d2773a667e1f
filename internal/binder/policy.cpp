#include "binder/policy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <vector>

#include "base/file.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/strings.h"

namespace binder {
namespace {

namespace json = base::json;

constexpr size_t kMaxAddresses = 64;

// The member names of a record, in its order.
struct MemberNames {
  std::vector<std::string> names;
  template <class F>
  void operator()(const char* key, F&, unsigned = 0) {
    names.emplace_back(key);
  }
};

// "host:port" split as a listener address: an IPv6 host stands in brackets, any other host
// holds no colon.
bool SplitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
  std::string_view rest;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return false;
    rest = text.substr(colon);
  }
  if (!rest.starts_with(':')) return false;
  port = rest.substr(1);
  return true;
}

bool ApprovedBinding(std::string_view entry) {
  if (entry.starts_with("udp ")) entry.remove_prefix(4);
  std::string_view host, port_text;
  if (!SplitHostPort(entry, host, port_text) || port_text.empty()) return false;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
  }
  int port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 || port > 1023) return false;
  const auto ip = base::IPAddr::Parse(host);
  return ip && !ip->IsUnspecified() && !ip->Unmap().IsUnspecified() && !ip->IsMulticast();
}

}  // namespace

bool SwitchableID(int64_t id) { return id > 0 && id < 4294967295; }

base::Result<BindPolicy> ReadBindPolicy(const std::string& path) {
  // Non-blocking only so that a FIFO in its place cannot hold the open; it is refused below.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return base::Fail(base::Error::Sys("open " + path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::Error::Sys("stat " + path, errno));
  if (st.st_uid != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 022) != 0) {
    return base::Fail("binding policy must be administrator-owned and not user-writable");
  }
  auto text = base::ReadAllLimited(fd.get(), kMaxPolicy, "binding policy too large");
  if (!text) return std::unexpected(text.error());
  return DecodeBindPolicy(*text);
}

base::Result<BindPolicy> DecodeBindPolicy(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) return std::unexpected(value.error());
  BindPolicy policy;
  if (!value->is_object()) {
    VS_TRY(json::FromValue(*value, policy, false));  // fails with the decoder's own text
    return policy;
  }
  MemberNames known;
  policy.Fields(known);
  json::Value named = json::Value::object();
  for (const auto& [key, member] : value->items()) {
    const std::string lower = base::ToLower(key);
    for (const std::string& name : known.names) {
      if (base::ToLower(name) == lower) named[name] = member;
    }
  }
  VS_TRY(json::FromValue(named, policy, false));
  return policy;
}

base::Status ValidateBindPolicy(const BindPolicy& policy) {
  if (!SwitchableID(policy.uid) || policy.addresses.empty() || policy.addresses.size() > kMaxAddresses ||
      !policy.socket.starts_with('/') || !policy.socket.ends_with("/binding.sock")) {
    return base::Fail("invalid binding policy");
  }
  for (const std::string& entry : policy.addresses) {
    if (!ApprovedBinding(entry)) return base::Fail("binding policy requires explicit IP addresses and ports 1–1023");
  }
  return {};
}

}  // namespace binder
