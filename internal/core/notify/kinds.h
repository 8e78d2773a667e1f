// The channel kinds' send functions and what the HTTPS kinds share; private to the package.
#pragma once

#include <string>

#include "base/json.h"
#include "core/notify/channel.h"
#include "httpclient/httpclient.h"

namespace core {

SendResult sendSlack(const Outgoing& out);
SendResult sendDiscord(const Outgoing& out);
SendResult sendWebhook(const Outgoing& out);
SendResult sendPushover(const Outgoing& out);
SendResult sendTelegram(const Outgoing& out);
SendResult sendEmailKind(const Outgoing& out);
SendResult sendDesktop(const Outgoing& out);

// One POST of the JSON body to an HTTPS URL (no user information), 12 s in all, redirects not
// followed; at most 4096 bytes of the answer are read. The URL, which may hold a token, never
// appears in a failure.
std::expected<httpclient::Response, SendError> postJSON(const std::string& url, const base::json::Value& body);

// Success for a 2xx answer, else "notification endpoint returned %d".
SendResult expectSuccess(const httpclient::Response& answer);

}  // namespace core
