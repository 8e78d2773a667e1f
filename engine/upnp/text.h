// ASCII text helpers of the gateway's HTTP and SSDP parsing.
#pragma once

#include <string>
#include <string_view>

namespace upnp {

std::string_view Trim(std::string_view s);
// A decimal number of 1-5 digits within [lo, hi]; -1 otherwise.
int Port(std::string_view s, int lo, int hi);
// An IPv4 address in dotted form or an IPv6 address.
bool IsIPAddress(std::string_view s);

}  // namespace upnp
