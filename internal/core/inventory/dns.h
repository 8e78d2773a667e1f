// The DNS messages of discovery: the mDNS service query, the addresses an mDNS answer names, and
// reverse lookups of scanned hosts through the system's name servers under a hard deadline.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// The one mDNS question of discovery: "_services._dns-sd._udp.local." PTR, class IN with the
// unicast-response bit, identifier 1, no flags.
std::string MdnsServiceQuery();

// One A or AAAA record of a message.
struct NamedAddress {
  std::string name;     // the owner name as written, with its trailing "."
  std::string address;  // canonical text
};
// The A and AAAA records of the answer and then the additional section; nothing when the bytes
// are not one whole DNS message.
std::optional<std::vector<NamedAddress>> MessageAddresses(std::string_view message);

// The name that the system's name servers (resolv.conf) give for the address, the first PTR
// answer with its trailing "." removed; empty when none answers within the deadline.
std::string ReverseName(std::string_view ip, std::chrono::milliseconds deadline,
                        std::string_view resolvConf = "/etc/resolv.conf");

}  // namespace core
