// Reply conventions shared by every route of the service's API: JSON with Cache-Control
// "no-store" and a final line feed; failures as an object whose `error` holds the message.
#pragma once

#include <string>

#include "base/json.h"
#include "httpserver/httpserver.h"

namespace core {

using httpserver::WriteJson;
inline void ApiError(httpserver::Response& res, int status, const std::string& message) {
  httpserver::WriteError(res, status, message);
}

}  // namespace core
