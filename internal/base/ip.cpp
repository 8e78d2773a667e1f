#include "base/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace base {

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  uint8_t buf[16];
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), buf) != 1) return std::nullopt;
    return FromBytes(buf, 4);
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return std::nullopt;
  return FromBytes(buf, 16);
}

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  return *FromBytes(bytes, 4);
}

std::optional<IPAddr> IPAddr::FromBytes(const uint8_t* bytes, size_t len) {
  IPAddr a;
  if (len == 4) {
    a.v4_ = true;
    std::memcpy(a.bytes_.data() + 12, bytes, 4);
  } else if (len == 16) {
    a.v4_ = false;
    std::memcpy(a.bytes_.data(), bytes, 16);
  } else {
    return std::nullopt;
  }
  return a;
}

bool IPAddr::Is4In6() const {
  if (v4_) return false;
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes_.data(), kPrefix, 12) == 0;
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return *FromBytes(bytes_.data() + 12, 4);
}

bool IPAddr::IsLoopback() const {
  const IPAddr a = Unmap();
  if (a.v4_) return a.bytes_[12] == 127;
  static constexpr uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a.bytes_.data(), kLoop, 16) == 0;
}

bool IPAddr::IsMulticast() const {
  const IPAddr a = Unmap();
  if (a.v4_) return (a.bytes_[12] & 0xf0) == 0xe0;
  return a.bytes_[0] == 0xff;
}

bool IPAddr::IsLinkLocalUnicast() const {
  const IPAddr a = Unmap();
  if (a.v4_) return a.bytes_[12] == 169 && a.bytes_[13] == 254;
  return a.bytes_[0] == 0xfe && (a.bytes_[1] & 0xc0) == 0x80;
}

bool IPAddr::IsPrivate() const {
  const IPAddr a = Unmap();
  const uint8_t* b = a.data();
  if (a.v4_) return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  return (b[0] & 0xfe) == 0xfc;
}

bool IPAddr::IsUnspecified() const {
  const uint8_t* p = data();
  return std::all_of(p, p + size(), [](uint8_t b) { return b == 0; });
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(v4_ ? AF_INET : AF_INET6, data(), buf, sizeof buf)) return "";
  return buf;
}

std::optional<IPPrefix> IPPrefix::Parse(std::string_view text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto addr = IPAddr::Parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  const std::string_view digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  int bits = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  if (ec != std::errc() || end != digits.data() + digits.size() || bits < 0 || bits > addr->BitLen())
    return std::nullopt;
  return IPPrefix(*addr, bits);
}

IPPrefix IPPrefix::Masked() const {
  uint8_t buf[16];
  const size_t n = addr_.size();
  std::memcpy(buf, addr_.data(), n);
  for (size_t i = 0; i < n; ++i) {
    const int keep = std::clamp(bits_ - static_cast<int>(i) * 8, 0, 8);
    buf[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return IPPrefix(*IPAddr::FromBytes(buf, n), bits_);
}

bool IPPrefix::Contains(const IPAddr& addr) const {
  if (addr.Is4() != addr_.Is4()) return false;
  return IPPrefix(addr, bits_).Masked().Addr() == Masked().Addr();
}

std::string IPPrefix::String() const { return addr_.String() + "/" + std::to_string(bits_); }

}  // namespace base
