// Bug reports to the maker's cloud: the report the dashboard sends, its checks, the strict JSON
// reader used for the report request and the cloud's receipt, and the Sender that posts a report
// to the cloud's bug-report endpoint and checks that the cloud confirmed it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "diagnostics/diagnostics.h"

namespace support {

inline constexpr size_t kMaxMessage = 5000;        // code points
inline constexpr size_t kMaxLogText = 131072;      // bytes
inline constexpr int64_t kMaxLogEntries = 400;
inline constexpr size_t kMaxReport = 196608;       // bytes of the encoded report

// The body sent to the cloud.
struct Report {
  int64_t schemaVersion = 1;
  std::string id;  // a lower-case version-4 UUID, also the idempotency key
  base::Time createdAt;
  std::string appVersion;
  int64_t appBuild = 0;
  std::string platform;      // "linux", "darwin" or "windows"
  std::string architecture;  // "amd64" or "arm64"
  std::string message;
  std::optional<diagnostics::Snapshot> logs;

  template <class V>
  void Fields(V& v) {
    v("schemaVersion", schemaVersion);
    v("id", id);
    v("createdAt", createdAt);
    v("appVersion", appVersion);
    v("appBuild", appBuild);
    v("platform", platform);
    v("architecture", architecture);
    v("message", message);
    v("logs", logs, base::json::kOmitEmpty);
  }
};

// The cloud's confirmation.
struct Receipt {
  std::string id;
  std::string status;  // "received"

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("status", status);
  }
};

// The first failure of the report, in the order metadata, platform, architecture, message,
// attachment; each text is shown to the user.
base::Status Validate(const Report& report);

// Strict reading of one JSON value into out: a member that out lacks is refused, and only white
// space may follow the value ("unexpected trailing data").
template <class T>
base::Status Decode(std::string_view text, T& out) {
  auto [first, rest] = base::json::SplitFirstValue(text);
  if (!base::TrimSpace(rest).empty()) return base::Fail("unexpected trailing data");
  return base::json::Decode(first, out, /*strict=*/true);
}

// The built-in bug-report endpoint: the cloud API's base URL and "/v1/bug-reports".
std::string Endpoint();

// Posts reports. An empty URL selects the built-in endpoint.
struct Sender {
  std::string URL;
  std::chrono::milliseconds Timeout{15000};

  // The cloud's receipt, or an error whose text is shown to the user.
  base::Result<Receipt> Send(const Report& report) const;
};

}  // namespace support
