// The fixed values of the camera's native protocol, kept in one place.
#pragma once

#include <string_view>

namespace reolink {

// The 8-byte key of the fixed-key body scramble and the 16-byte initialisation vector of the
// session cipher. The camera firmware fixes both and every client of the protocol carries the
// same values, so they must be exactly these for real clients to read the decoy's replies and
// for the decoy to read theirs; they protect nothing.
inline constexpr unsigned char kScrambleKey[8] = {0x1F, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0xFF};
inline constexpr std::string_view kSessionIV = "0123456789abcdef";

// The decoy password when the persona sets none: five characters, the sign-in that owners of
// such cameras most often leave in place.
inline constexpr std::string_view kDefaultPassword = "admin";

}  // namespace reolink
