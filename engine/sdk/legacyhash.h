// MD4 and MD5 digests and HMAC-MD5. Broken as general-purpose hashes; kept for the protocols
// whose sign-in schemes are built on them (the NT password hash and NTLMv2).
#pragma once

#include <string>
#include <string_view>

namespace sdk {

// The 16-byte MD4 digest of data.
std::string MD4Sum(std::string_view data);
// The 16-byte MD5 digest of data.
std::string MD5Sum(std::string_view data);
// The 16-byte HMAC-MD5 of data under key.
std::string HMACMD5(std::string_view key, std::string_view data);

}  // namespace sdk
