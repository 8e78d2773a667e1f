// Small helpers that the whole service uses: identifiers, the clock, JSON text, the data
// directory and the home-network test for a source address.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/random.h"
#include "base/time.h"
#include "core/config/config.h"

namespace core {

// A new identifier: 12 random bytes as 24 lower-case hexadecimal digits.
inline std::string ID() { return base::NewID(); }

// The current wall-clock time in UTC.
inline base::Time Now() { return base::Now(); }

// The value's JSON text (times with the fixed nine-digit fraction); encoding never fails.
template <class T>
std::string JSON(const T& v) {
  return base::json::Encode(v);
}

// The account's home directory: HOME when not empty, else the password database's entry; "" when
// neither is known.
std::string HomeDir();
// The account's configuration directory: XDG_CONFIG_HOME when not empty, else ".config" in the
// home directory; "" when neither is known.
std::string UserConfigDir();

// The data directory: VELLASTONE_DATA when not empty, else ORLENQUIST_DATA when not empty, else
// branding::DataDir of the user configuration directory (XDG_CONFIG_HOME, else ".config" in the
// home directory; the relative "Vellastone" when neither is known).
std::string DataDir();

// Whether a source address (a "%zone" suffix is ignored) lies in one of the configuration's
// allowed networks or is a loopback address. IPv4-mapped IPv6 addresses count as IPv4.
bool Allowed(std::string_view source, const Config& cfg);

}  // namespace core
