// The one check of a whole configuration, and the checks it is made of that other code calls on
// its own. Every failure is an error whose text is shown to the user unchanged.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "core/config/config.h"

namespace core {

// The mask that stands for a set channel secret in every configuration the API hands out.
inline constexpr std::string_view kSecretMask = "********";
// The longest notification channel name the configuration accepts, in characters.
inline constexpr int64_t kMaxChannelName = 100;

// Accepts or refuses a whole configuration; only the first failure is reported. Never changes
// its argument. The rules on typed text (a channel's id and name, a decoy's host name and other
// device identity values) refuse new input only: they take a value that equals the one stored
// under the same channel or decoy id as it is, since an earlier release may have stored what
// they refuse now and a configuration sent back unchanged must still be accepted.
base::Status ValidateConfig(const Config& cfg, const Config& stored);
// The same with nothing stored: every value is new input.
base::Status ValidateConfig(const Config& cfg);

// A stored value that the rules on typed text refuse as new input: the channel or the decoy that
// holds it (one of the two ids is set), the value (a persona key, or a channel's "id" or "name"),
// the rule it breaks, and what the owner is told: that it was kept, the rule, and where to change it.
struct KeptValue {
  std::string channelId;
  std::string moduleId;
  std::string field;
  std::string rule;
  std::string message;
};

// What each message of a kept value says, by which the dashboard finds the service's start lines
// that tell of them.
inline constexpr std::string_view kKeptNotice = "was kept as an earlier release stored it";

// The configuration's values that ValidateConfig takes only because they are stored: the first
// of each channel, then of each decoy, in list order.
std::vector<KeptValue> KeptValues(const Config& cfg);

// The remote-management port (0 counts as 47843) must lie in 1024-65535 and, while remote
// management is enabled, must not be a non-UDP port of an enabled decoy that is not excluded.
base::Status ValidateManagementPort(const Config& cfg);

// At most 32 sources, at least one when enabled, each accepted by managementPrefix.
base::Status ValidateRemoteManagement(int64_t port, bool enabled, const std::vector<std::string>& sources);

// One remote-management source: a unicast address (an IPv4-mapped address unmapped) as a
// one-address prefix, or a CIDR range of non-zero length with its host bits cleared. White space
// around the text is ignored.
base::Result<base::IPPrefix> ManagementPrefix(std::string_view text);

// The sharing switches that count for the preferences' profile: none for "minimal", `context`
// for "context", all but `secretValues` for "full", the stored ones for "custom".
SharingFields EffectiveSharingFields(const SharingPreferences& prefs);

// The profile (already defaulted to "minimal") must be one of the four, and secret values need
// summaries or evidence shared too. `enabled` plays no part.
base::Status ValidateSharing(const SharingPreferences& prefs);

// The global secret-capture policy, then each decoy's in list order.
base::Status ValidateSecretCapture(const Config& cfg);

// Token and user key of 30 ASCII letters or digits (or the mask when allowMask), and an
// optional device name of 1-25 letters, digits, underscores or hyphens.
base::Status ValidatePushover(bool allowMask, const Notification& ch);

// The interval must be 15, 60, 360 or 1440 minutes and the service hours 6, 24 or 72; the two
// switches are not tested.
base::Status ValidateDiscovery(const DiscoveryPreferences& prefs);

// True when a catalog record names the engine (catalog.h).
bool IsBuiltinEngine(std::string_view name);

// The built-in engine that replaces an earlier `engine` value of a profile ("http": "router";
// "adb", "camera", "onvif", "rtsp", "ssh", "telnet": the engine of that name); empty for "wasm"
// and any other text.
std::string_view LegacyEngineReplacement(std::string_view engine);

}  // namespace core
