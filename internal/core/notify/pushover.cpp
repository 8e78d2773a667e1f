#include "base/strings.h"
#include "core/config/validate.h"
#include "core/notify/kinds.h"

namespace core {
namespace {

constexpr size_t kMaxMessageRunes = 1024;
constexpr const char* kRejected =
    "Pushover rejected the notification. Check the application token, user or group key, and device name.";

// Pushover refuses messages above 1024 characters; a longer text keeps its first 1023 and "…".
std::string Shortened(const std::string& text) {
  size_t count = 0, cut = 0;
  for (size_t pos = 0; pos < text.size(); ++count) {
    if (count == kMaxMessageRunes - 1) cut = pos;
    size_t len = 1;
    base::DecodeRune(text, pos, len);
    pos += len;
  }
  if (count <= kMaxMessageRunes) return text;
  return text.substr(0, cut) + "\u2026";
}

}  // namespace

SendResult SendPushover(const Outgoing& out) {
  const Notification& ch = *out.channel;
  if (auto valid = ValidatePushover(false, ch); !valid) return NotificationFailure(valid.error().Message(), true);
  base::json::Value body = base::json::Value::object();
  body["token"] = ch.token;
  body["user"] = ch.userKey;
  body["title"] = "Vellastone";
  body["message"] = Shortened(out.text);
  body["priority"] = 0;
  if (!ch.device.empty()) body["device"] = ch.device;
  auto answer = PostJson(PushoverAPI() + "/1/messages.json", body);
  if (!answer) return std::unexpected(answer.error());
  return PushoverResponse(*answer);
}

SendResult PushoverResponse(const httpclient::Response& answer) {
  if (answer.status == 429) return NotificationFailure("Pushover quota reached. Check usage in your Pushover account.", true);
  if (answer.status >= 400 && answer.status <= 499) return NotificationFailure(kRejected, true);
  if (answer.status != 200) return NotificationFailure("Pushover is temporarily unavailable.", false);
  auto parsed = answer.truncated ? base::Result<base::json::Value>(base::Fail("too large")) : base::json::Parse(answer.body);
  if (!parsed || !parsed->is_object() || !parsed->contains("status")) {
    return NotificationFailure("Pushover returned an unreadable response.", false);
  }
  const auto& status = (*parsed)["status"];
  if (status.is_number() && status == 1) return {};
  return NotificationFailure(kRejected, true);
}

}  // namespace core
