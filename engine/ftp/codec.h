// The FTP wire forms: the passive-mode replies and the directory listings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ftp {

inline constexpr std::string_view kGreeting = "220 (vsFTPd 3.0.5)";
inline constexpr std::string_view kFeatures = "211-Features\r\n EPSV\r\n SIZE\r\n UTF8\r\n211 End";

// The reply to a listen result: 227 for an IPv4 address, 229 when the client asked with EPSV,
// 522 for an IPv6 address without EPSV, 425 for an address that does not parse or a port below
// 1024.
std::string PassiveReply(std::string_view address, bool epsv);

// One line of a LIST answer.
std::string ListLine(std::string_view name, size_t size);

}  // namespace ftp
