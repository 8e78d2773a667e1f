#include "core/notify/kinds.h"

namespace core {

SendResult SendTelegram(const Outgoing& out) {
  base::json::Value body = base::json::Value::object();
  body["chat_id"] = out.channel->chatId;
  body["text"] = out.text;
  // The token is one path segment: a "/" or "?" inside it cannot reach another endpoint.
  auto answer = PostJson(TelegramAPI() + "/bot" + httpclient::PathEscape(out.channel->token) + "/sendMessage", body);
  if (!answer) return std::unexpected(answer.error());
  return ExpectSuccess(*answer);
}

}  // namespace core
