// The channel kinds' send functions and what the HTTPS kinds share; private to the package.
#pragma once

#include <string>

#include "base/json.h"
#include "core/notify/channel.h"
#include "httpclient/httpclient.h"

namespace core {

SendResult SendSlack(const Outgoing& out);
SendResult SendDiscord(const Outgoing& out);
SendResult SendWebhook(const Outgoing& out);
SendResult SendPushover(const Outgoing& out);
SendResult SendTelegram(const Outgoing& out);
SendResult SendEmailKind(const Outgoing& out);
SendResult SendDesktop(const Outgoing& out);

// One POST of the JSON body to an HTTPS URL (no user information), 12 s in all, redirects not
// followed; at most 4096 bytes of the answer are read. The URL, which may hold a token, never
// appears in a failure.
std::expected<httpclient::Response, SendError> PostJson(const std::string& url, const base::json::Value& body);

// Success for a 2xx answer, else "notification endpoint returned %d".
SendResult ExpectSuccess(const httpclient::Response& answer);

}  // namespace core
