// Test support for the web APIs: JSON requests, and what a visit's reply and event say.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "device/testing/visits.h"

namespace decoys::testing {

// An HTTP request with a JSON body (Content-Type application/json) and the extra header lines.
std::string JSONRequest(std::string_view method, std::string_view target, std::string_view body,
                        std::string_view headers = {});

// The visit's event as "detection summary".
std::string Summary(const Visit& v);

// The reply body parsed as JSON; a body that is not JSON fails the test.
base::json::Value Body(const Visit& v);

}  // namespace decoys::testing
