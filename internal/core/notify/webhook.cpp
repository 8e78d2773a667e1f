#include "core/notify/kinds.h"

namespace core {

SendResult SendWebhook(const Outgoing& out) {
  base::json::Value body = base::json::Value::object();
  body["schemaVersion"] = 1;
  body["source"] = "vellastone";
  body["text"] = out.text;
  auto answer = PostJson(out.channel->url, body);
  if (!answer) return std::unexpected(answer.error());
  return ExpectSuccess(*answer);
}

}  // namespace core
