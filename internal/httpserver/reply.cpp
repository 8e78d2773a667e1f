#include "httpserver/httpserver.h"

namespace httpserver {

void WriteJson(Response& res, int status, const base::json::Value& value) {
  res.SetStatus(status);
  res.SetHeader("Content-Type", "application/json");
  res.SetHeader("Cache-Control", "no-store");
  res.Write(base::json::Write(value) + "\n");
}

void WriteError(Response& res, int status, const std::string& message) {
  base::json::Value v = base::json::Value::object();
  v["error"] = message;
  WriteJson(res, status, v);
}

}  // namespace httpserver
