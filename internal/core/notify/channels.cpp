#include <array>
#include <chrono>
#include <cstdlib>

#include "base/strings.h"
#include "core/config/redact.h"
#include "core/notify/kinds.h"

namespace core {
namespace {

using namespace std::chrono_literals;

constexpr std::array<ChannelKind, 7> kKinds = {{
    {"email", SendEmailKind},
    {"slack", SendSlack},
    {"desktop", SendDesktop},
    {"discord", SendDiscord},
    {"webhook", SendWebhook},
    {"pushover", SendPushover},
    {"telegram", SendTelegram},
}};

}  // namespace

std::span<const ChannelKind> ChannelKinds() { return kKinds; }

SendResult SendNotification(Outgoing out) {
  out.text = Redact(out.text);
  for (const auto& k : kKinds) {
    if (k.kind == out.channel->kind) return k.send(out);
  }
  return SendFailure("unsupported notification channel");
}

SendResult SendNotification(std::string_view text, const Notification& channel) {
  return SendNotification(Outgoing{.text = std::string(text), .channel = &channel});
}

std::string PushoverAPI() { return httpclient::BaseURL("VELLASTONE_PUSHOVER_API", "https://api.pushover.net"); }
std::string TelegramAPI() { return httpclient::BaseURL("VELLASTONE_TELEGRAM_API", "https://api.telegram.org"); }

std::expected<httpclient::Response, SendError> PostJson(const std::string& url, const base::json::Value& body) {
  auto u = httpclient::ParseURL(url);
  if (!u || u->scheme != "https" || u->host.empty() || u->userinfo) {
    return SendFailure("notification endpoints must use HTTPS");
  }
  auto answer = httpclient::Do({.method = "POST",
                                .url = url,
                                .headers = {{"Content-Type", "application/json"}},
                                .body = base::json::Write(body),
                                .timeout = 12s,
                                .bodyLimit = 4096,
                                .protocols = "https"});
  if (!answer) {
    // The one failure the owner can act on without reading logs: the receiver's certificate.
    if (base::ToLower(answer.error().Message()).find("peer certificate") != std::string::npos) {
      return NotificationFailure(kUntrustedCertificate, false);
    }
    return SendFailure("notification request failed");
  }
  return std::move(*answer);
}

SendResult ExpectSuccess(const httpclient::Response& answer) {
  if (answer.status >= 200 && answer.status <= 299) return {};
  return SendFailure(fmt::format("notification endpoint returned {}", answer.status));
}

}  // namespace core
