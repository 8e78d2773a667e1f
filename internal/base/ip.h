// IP addresses and prefixes in their text forms, parsed strictly: dotted quads without leading
// zeros, IPv6 in any standard form, no zones.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

class IPAddr {
 public:
  // An IPv4 address ("192.0.2.1") or an IPv6 address ("2001:db8::1", "::ffff:192.0.2.1").
  static std::optional<IPAddr> Parse(std::string_view text);
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // 4 or 16 bytes of an address in network order.
  static std::optional<IPAddr> FromBytes(const uint8_t* bytes, size_t len);

  bool Is4() const { return v4_; }
  bool Is6() const { return !v4_; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address inside an IPv4-mapped IPv6 address; any other address unchanged.
  IPAddr Unmap() const;
  int BitLen() const { return v4_ ? 32 : 128; }
  // 4 bytes for IPv4, 16 for IPv6.
  const uint8_t* data() const { return v4_ ? bytes_.data() + 12 : bytes_.data(); }
  size_t size() const { return v4_ ? 4 : 16; }

  // The predicates look through IPv4-mapped addresses, except IsUnspecified (0.0.0.0 or ::).
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or fc00::/7.
  bool IsPrivate() const;
  bool IsUnspecified() const;

  // "192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1".
  std::string String() const;

  auto operator<=>(const IPAddr&) const = default;

 private:
  bool v4_ = true;
  // IPv4 addresses sit in the last four bytes.
  std::array<uint8_t, 16> bytes_{};
};

class IPPrefix {
 public:
  // "address/length", the length in decimal from 0 to the address's bit length. Host bits may
  // be set; Masked() clears them.
  static std::optional<IPPrefix> Parse(std::string_view text);
  IPPrefix(IPAddr addr, int bits) : addr_(addr), bits_(bits) {}

  const IPAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  IPPrefix Masked() const;
  // True when addr has the prefix's family and lies in it; an IPv4-mapped address does not lie
  // in an IPv4 prefix.
  bool Contains(const IPAddr& addr) const;
  // "192.0.2.0/24".
  std::string String() const;

  auto operator<=>(const IPPrefix&) const = default;

 private:
  IPAddr addr_;
  int bits_ = 0;
};

}  // namespace base
