#include "support/support.h"

#include <fmt/format.h>

#include "httpclient/httpclient.h"

namespace support {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHex = "0123456789abcdef";

bool Hex(std::string_view s) { return s.find_first_not_of(kHex) == std::string_view::npos; }

// xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx in lower-case hexadecimal.
bool UUIDv4(std::string_view id) {
  if (id.size() != 36 || id[8] != '-' || id[13] != '-' || id[18] != '-' || id[23] != '-') return false;
  if (id[14] != '4' || std::string_view("89ab").find(id[19]) == std::string_view::npos) return false;
  return Hex(id.substr(0, 8)) && Hex(id.substr(9, 4)) && Hex(id.substr(14, 4)) && Hex(id.substr(19, 4)) &&
         Hex(id.substr(24));
}

// [0-9][0-9a-z.-]{0,31}
bool AppVersion(std::string_view v) {
  if (v.empty() || v.size() > 32 || v[0] < '0' || v[0] > '9') return false;
  return v.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz.-") == std::string_view::npos;
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t pos = 0, len = 0; pos < s.size(); pos += len, ++n) base::DecodeRune(s, pos, len);
  return n;
}

}  // namespace

base::Status Validate(const Report& r) {
  if (r.schemaVersion != 1 || !UUIDv4(r.id) || r.createdAt.IsZero() ||
      r.createdAt.After(base::Now().Add(5min)) || !AppVersion(r.appVersion) || r.appBuild <= 0) {
    return base::Fail("Invalid report metadata");
  }
  if (r.platform != "darwin" && r.platform != "linux" && r.platform != "windows") {
    return base::Fail("Invalid platform");
  }
  if (r.architecture != "arm64" && r.architecture != "amd64") return base::Fail("Invalid architecture");
  if (!base::ValidUTF8(r.message) || base::TrimSpace(r.message).empty() || CodePoints(r.message) > kMaxMessage) {
    return base::Fail("Enter a message of 1–5,000 characters");
  }
  if (r.logs) {
    const diagnostics::Snapshot& logs = *r.logs;
    if (logs.text.size() > kMaxLogText || static_cast<int64_t>(logs.text.size()) != logs.bytes ||
        !base::ValidUTF8(logs.text) || logs.count > kMaxLogEntries) {
      return base::Fail("Invalid diagnostic attachment");
    }
  }
  return {};
}

std::string Endpoint() { return httpclient::CloudAPI() + "/v1/bug-reports"; }

base::Result<Receipt> Sender::Send(const Report& report) const {
  VS_TRY(Validate(report));
  const std::string url = URL.empty() ? Endpoint() : URL;
  auto u = httpclient::ParseURL(url);
  if (!u || u->scheme != "https" || u->host.empty() || u->userinfo || u->fragment) {
    return base::Fail("Bug reporting requires a secure API endpoint");
  }
  const std::string body = base::json::Encode(report);
  if (body.size() > kMaxReport) return base::Fail("Report exceeds the attachment limit");
  auto answer = httpclient::Do({.method = "POST",
                                .url = url,
                                .headers = {{"Content-Type", "application/json"},
                                            {"Accept", "application/json"},
                                            {"Idempotency-Key", report.id}},
                                .body = body,
                                .timeout = Timeout,
                                .bodyLimit = 4096,
                                .protocols = "https"});
  if (!answer) return base::Fail("Could not reach the support API. Your message is still here; try again");
  if (answer->status != 200 && answer->status != 201) {
    return base::Failf("Support API did not accept the report (HTTP {}). Your message is still here; try again",
                       answer->status);
  }
  Receipt receipt;
  if (answer->truncated || !Decode(answer->body, receipt) || receipt.id != report.id ||
      receipt.status != "received") {
    return base::Fail("The support API did not confirm receipt. Your message is still here; try again");
  }
  return receipt;
}

}  // namespace support
