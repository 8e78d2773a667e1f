#include "device/testing/api_checks.h"

#include <gtest/gtest.h>

namespace decoys::testing {

std::string JSONRequest(std::string_view method, std::string_view target, std::string_view body,
                        std::string_view headers) {
  return HTTP(method, target, "Content-Type: application/json\r\n" + std::string(headers), body);
}

std::string Summary(const Visit& v) { return v.event.detection + " " + v.event.summary; }

base::json::Value Body(const Visit& v) {
  auto doc = base::json::Parse(v.response.body);
  if (!doc) ADD_FAILURE() << "not JSON: " << v.response.body;
  return doc ? *doc : base::json::Value();
}

}  // namespace decoys::testing
