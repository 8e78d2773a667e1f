// Notification channels: how one text reaches one configured destination. Each kind lives in a
// file of its own behind the one function type below and is listed once in the kind table
// (channels.cpp); a new kind touches nothing else.
//
// Outside hosts: Slack, Discord, webhook and e-mail destinations are the channel's own settings.
// The Pushover and Telegram APIs are https://api.pushover.net and https://api.telegram.org unless
// VELLASTONE_PUSHOVER_API or VELLASTONE_TELEGRAM_API holds another base URL (tests point them at
// loopback stand-ins, together with VELLASTONE_CA_FILE for their certificate authority, see
// httpclient.h).
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/config/config.h"
#include "desktop/desktop.h"
#include "httpclient/httpclient.h"

namespace core {

// A failed send. Only a `notificationFailure` (shown) reaches the user word for word; for any
// other failure the user sees the sender's generic text and the message stays internal. No
// message ever holds a channel secret.
struct SendError {
  std::string message;
  bool shown = false;
  bool permanent = false;  // retrying cannot help
};
using SendResult = std::expected<void, SendError>;

inline std::unexpected<SendError> NotificationFailure(std::string message, bool permanent) {
  return std::unexpected(SendError{.message = std::move(message), .shown = true, .permanent = permanent});
}
inline std::unexpected<SendError> SendFailure(std::string message) {
  return std::unexpected(SendError{.message = std::move(message)});
}

// What the owner reads when an HTTPS receiver's certificate is not trusted.
inline constexpr const char* kUntrustedCertificate = "Delivery failed: the receiver's HTTPS certificate is not trusted";

// One text on its way to one channel.
struct Outgoing {
  std::string text;
  const Notification* channel = nullptr;
  // The desktop kind shows this message through this notifier; the other kinds send the text.
  std::function<desktop::Message()> desktopMessage;
  desktop::Notifier* desktop = nullptr;
  std::stop_token stop;  // interrupts a desktop send; the network sends are bounded by time-outs
};

struct ChannelKind {
  std::string_view kind;
  SendResult (*send)(const Outgoing& out);
};

// The seven kinds the configuration accepts.
std::span<const ChannelKind> ChannelKinds();

// Sends out.text, passed through Redact first, by the channel's kind; "unsupported notification
// channel" for a kind outside the table.
SendResult SendNotification(Outgoing out);
SendResult SendNotification(std::string_view text, const Notification& channel);

// E-mail over SMTP: STARTTLS required on every port but 465, which speaks TLS from the start;
// PLAIN authentication when a username is set; a 10 s connect time-out and 15 s for the rest.
SendResult SendEmail(std::string_view text, const Notification& channel);

// Pushover's answer: success, or a failure with Pushover's own message (shown to the user).
SendResult PushoverResponse(const httpclient::Response& answer);

// The base URLs of the two fixed outside APIs.
std::string PushoverAPI();
std::string TelegramAPI();

}  // namespace core
