#include "core/notify/kinds.h"

namespace core {

SendResult SendDiscord(const Outgoing& out) {
  base::json::Value body = base::json::Value::object();
  body["content"] = out.text;
  // Incident text quotes what a stranger typed; it must not ping anyone.
  body["allowed_mentions"] = {{"parse", base::json::Value::array()}};
  auto answer = PostJson(out.channel->url, body);
  if (!answer) return std::unexpected(answer.error());
  return ExpectSuccess(*answer);
}

}  // namespace core
