#include "core/notify/kinds.h"

namespace core {

SendResult sendWebhook(const Outgoing& out) {
  base::json::Value body = base::json::Value::object();
  body["schemaVersion"] = 1;
  body["source"] = "vellastone";
  body["text"] = out.text;
  auto answer = postJSON(out.channel->url, body);
  if (!answer) return std::unexpected(answer.error());
  return expectSuccess(*answer);
}

}  // namespace core
